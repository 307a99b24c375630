#version 450
#extension GL_GOOGLE_include_directive : require
// Floating notes: one note per pair of bands, risen as high as its bands
// reach and trailing a fading streak back towards the bottom; smaller
// bubbles rise beside each note from rows 2-4. Colours run over the hue
// circle from "hue" by "span" across the width, "tint" is their saturation,
// "size" scales the glyphs and "trail" the streaks.

#include "frame.glsl"

const float DEFAULT_HUE = 0.0;
const float DEFAULT_SPAN = 0.94;
const float DEFAULT_TINT = 0.75;
const float DEFAULT_SIZE = 1.0;
const float DEFAULT_TRAIL = 1.0;
const int NOTE_COUNT = 32;

vec3 hsv(float h, float s, float v) {
    vec3 k = clamp(abs(fract(h + vec3(0.0, 2.0 / 3.0, 1.0 / 3.0)) * 6.0 - 3.0) - 1.0, 0.0, 1.0);
    return v * mix(vec3(1.0), k, s);
}

float box(vec2 p, vec2 half_size) {
    vec2 d = abs(p) - half_size;
    return length(max(d, 0.0)) + min(max(d.x, d.y), 0.0);
}

mat2 rotation(float a) {
    float c = cos(a);
    float s = sin(a);
    return mat2(c, s, -s, c);
}

// Signed distance (points) to a note glyph whose head is centred at the
// origin: a tilted oval head, a stem on its right, and a flag on every other
// note.
float note_glyph(vec2 p, float size, bool flag) {
    vec2 q = rotation(0.35) * p;
    vec2 radii = vec2(5.4, 3.9) * size;
    float head = (length(q / radii) - 1.0) * min(radii.x, radii.y);
    float stem_x = 4.6 * size;
    float stem = box(p - vec2(stem_x, 9.0 * size), vec2(0.75 * size, 9.0 * size));
    float d = min(head, stem);
    if (flag) {
        vec2 f = rotation(-0.75) * (p - vec2(stem_x + 3.2 * size, 14.5 * size));
        d = min(d, box(f, vec2(4.2 * size, 0.85 * size)));
    }
    return d;
}

// How high a level rises, in points from the bottom.
float rise(float level, float reach) {
    float u = clamp((reach - 112.0) / 228.0, 0.0, 1.0);
    float w = (3.0 - 2.0 * u) * 0.1 * u * u + 0.64;
    return reach * (0.035 + w * pow(response(level), 0.76));
}

void main() {
    Surface s = surface();
    vec4 color = vec4(0.0);
    if (s.y <= s.limit + 2.0) {
        float hue = material(0, DEFAULT_HUE);
        float span = material(1, DEFAULT_SPAN);
        float tint = material(2, DEFAULT_TINT);
        float size = clamp(material(3, DEFAULT_SIZE), 0.6, 1.4);
        float trail = clamp(material(4, DEFAULT_TRAIL), 0.0, 2.0);
        float reach = EXTENT_SHARE * s.size.y;
        float column = s.size.x / float(NOTE_COUNT);
        int nearest = int(floor(s.x / column));
        // The pixel's own column and the neighbour on its nearer side.
        int beside = s.x - (float(nearest) + 0.5) * column < 0.0 ? nearest - 1 : nearest + 1;

        for (int i = 0; i < 2; ++i) {
            int k = i == 0 ? nearest : beside;
            if (k < 0 || k >= NOTE_COUNT) continue;
            float cx = (float(k) + 0.5) * column - 2.0 * size;
            float across = abs(s.x - cx);
            // Nothing of this column reaches this far sideways.
            if (across > max(0.3 * column + 12.0, 14.0 * size) + 4.0) continue;

            float level = max(row_value(ROW_BANDS, 2 * k), row_value(ROW_BANDS, 2 * k + 1));
            float t = (float(k) + 0.5) / float(NOTE_COUNT);
            vec3 tone = hsv(hue + span * t, tint, 1.0);
            float cy = rise(level, reach) + 6.0 * size;
            float presence = 0.4 + 0.6 * smoothstep(0.0, 0.35, level);

            // A bubble from rows 2-4 beside the note, smaller and fainter: the
            // one nearest this pixel sideways.
            int r = clamp(int(floor((s.x - cx) / (0.3 * column) + 1.5)), 0, 2);
            float bubble_x = cx + (float(r) - 1.0) * 0.3 * column;
            if (abs(s.x - bubble_x) < 12.0) {
                float bubble_level = row_value(ROW_2 + r, 2 * k + (r & 1));
                vec2 offset = vec2(s.x - bubble_x, s.y - (rise(bubble_level, reach) * 0.9 + 3.0));
                if (abs(offset.y) < 12.0) {
                    float radius = (1.3 + 1.6 * bubble_level) * size;
                    float d = length(offset) - radius;
                    float a = clamp(0.5 - d / s.px, 0.0, 1.0) * 0.45 + exp(-max(d, 0.0) / 2.5) * 0.12;
                    a *= presence * smoothstep(0.02, 0.12, bubble_level);
                    color = over(premul(mix(tone, vec3(1.0), 0.3), a), color);
                }
            }

            // The trail: a streak below the note that thins and fades.
            float length_pt = trail * (14.0 + 0.45 * cy);
            float below = cy - s.y;
            if (length_pt > 0.0 && below > 0.0 && below < length_pt && across < 8.0 * size) {
                float along = below / length_pt;
                float half_width = (1.8 - 1.2 * along) * size;
                float sideways = abs(s.x - (cx + 1.5 * size));
                float a = (1.0 - along) * (1.0 - along) * exp(-(sideways * sideways) / (half_width * half_width)) * 0.55;
                color = over(premul(tone, a * presence), color);
            }

            // The glyph and its glow.
            vec2 p = vec2(s.x, s.y) - vec2(cx, cy);
            if (p.y > -18.0 * size && p.y < 36.0 * size) {
                float d = note_glyph(p, size, (k & 1) == 1);
                float glow = exp(-max(d, 0.0) / (3.0 * size)) * 0.32;
                float body = clamp(0.5 - d / s.px, 0.0, 1.0);
                color = over(premul(tone, glow * presence), color);
                color = over(premul(mix(tone, vec3(1.0), 0.25), body * (0.55 + 0.45 * presence)), color);
            }
        }
    }
    finish(s, color);
}
