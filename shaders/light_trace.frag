#version 450
#extension GL_GOOGLE_include_directive : require
// Light trace: a glowing line over the smoothed bands (row 0), coloured from
// "left" through "center" to "right", with a halo ("halo") and a hot core
// where the line nears its peak ("peak"). With the mirror flag at 0 the
// bottom 0.13 / 1.13 of the drawable is the mirror reserve and holds a faint
// reflection of the trace. With the luminance flag at 1, row 1 holds the
// background luminance under each band and the glow deepens over bright
// backgrounds so that it still reads.

#include "frame.glsl"

const float DEFAULT_HALO = 1.0;
const float DEFAULT_PEAK = 1.0;
const vec3 DEFAULT_LEFT = vec3(0.015, 0.67, 1.0);
const vec3 DEFAULT_CENTER = vec3(0.2, 0.38, 1.0);
const vec3 DEFAULT_RIGHT = vec3(0.68, 0.25, 1.0);
const float MIRROR_RESERVE = 0.13;
const float REFLECTION_DEPTH = 0.45; // how far the reflection reaches, relative to the trace

struct Trace {
    float base;  // points from the bottom where the trace's floor lies
    float reach; // height the level is measured against
};

float trace_height(Trace tr, float x) {
    return tr.base + tr.reach * (0.7 * response(row_at(ROW_BANDS, x)) + 0.04);
}

// Distance (points) from the trace at height y: across the line near it
// (the tangent's distance), and further out the nearest of a few points of
// the curve on either side, so the glow keeps its shape on steep flanks and
// in valleys.
float trace_distance(Surface s, Trace tr, float y, out float height) {
    height = trace_height(tr, s.band_x);
    float band = s.size.x / float(BAND_COUNT);
    float dx = 0.35;
    float slope = (trace_height(tr, s.band_x + dx) - trace_height(tr, s.band_x - dx)) / (2.0 * dx * band);
    float near = abs(y - height) * inversesqrt(1.0 + slope * slope);
    if (near < 1.0) return near;
    float far = abs(y - height);
    const float OFFSETS[5] = float[5](2.5, 6.0, 11.0, 18.0, 27.0); // points
    for (int i = 0; i < 5; ++i) {
        float along = OFFSETS[i];
        float a = trace_height(tr, s.band_x + along / band) - y;
        float b = trace_height(tr, s.band_x - along / band) - y;
        far = min(far, sqrt(along * along + min(a * a, b * b)));
    }
    // The tangent is right close to the line and too short far from it.
    return mix(min(near, far), far, smoothstep(1.5, 3.0, near));
}

vec4 glowing_line(Surface s, float distance, vec3 tone, float contrast) {
    float halo = clamp(material(0, DEFAULT_HALO), 0.0, 2.0);
    float peak = clamp(material(1, DEFAULT_PEAK), 0.0, 3.0);
    float line_width = max(value_at(LINE_WIDTH), 1.0);

    // Against a bright background the glow darkens and thickens.
    vec3 glow_tone = mix(tone, tone * 0.55, contrast * 0.6);
    float spread = 5.0 + 9.0 * response(value_at(PEAK_BAND));
    float glow = halo * (0.5 + 0.3 * contrast) * exp(-distance / spread);
    vec4 color = premul(glow_tone, glow);
    // A dark seam behind the line keeps it apart from bright backgrounds.
    color = over(premul(vec3(0.0), contrast * 0.35 * exp(-distance / (0.8 * line_width + 2.0))), color);

    float core = band_mask(distance, -line_width, 0.5 * line_width, s.px);
    float largest = max(value_at(PEAK_BAND), 1e-4);
    float hot = peak * pow(clamp(row_at(ROW_BANDS, s.band_x) / largest, 0.0, 1.0), 6.0) * 0.35;
    vec3 core_tone = mix(tone, vec3(1.0), clamp(0.3 + hot, 0.0, 1.0));
    color = over(premul(core_tone, core), color);
    return color;
}

void main() {
    Surface s = surface();
    vec4 color = vec4(0.0);
    bool mirrored = value_at(MIRROR_FLAG) == 0.0;
    Trace tr;
    float height = mirrored ? s.size.y / (1.0 + MIRROR_RESERVE) : s.size.y;
    tr.base = s.size.y - height;
    if (s.y <= s.limit + 2.0) {
        tr.reach = EXTENT_SHARE * height;

        float t = s.x / s.size.x;
        vec3 tone = t < 0.5 ? mix(material_color(2, DEFAULT_LEFT), material_color(5, DEFAULT_CENTER), t * 2.0)
                            : mix(material_color(5, DEFAULT_CENTER), material_color(8, DEFAULT_RIGHT), t * 2.0 - 1.0);
        float contrast = 0.0;
        if (value_at(LUMINANCE_FLAG) == 1.0) contrast = smoothstep(0.42, 0.85, row_at(ROW_1, s.band_x));

        float crest;
        if (s.y >= tr.base) {
            float distance = trace_distance(s, tr, s.y, crest);
            // A faint light beneath the trace, down to its floor.
            if (s.y < crest) {
                float under = (s.y - tr.base) / max(crest - tr.base, 1.0);
                color = premul(tone, 0.1 * under * under);
            }
            color = over(glowing_line(s, distance, tone, contrast), color);
        } else {
            // The reflection: the trace folded at its floor and squeezed into
            // the reserve, fading with depth.
            float depth = tr.base - s.y;
            float mirrored_y = tr.base + depth / REFLECTION_DEPTH;
            float distance = trace_distance(s, tr, mirrored_y, crest);
            float fade = clamp(1.0 - depth / max(tr.base, 1.0), 0.0, 1.0);
            color = glowing_line(s, distance, tone, 0.0) * (0.5 * fade * fade);
            // The trace's own glow reaches down over its reflection.
            vec4 glow = glowing_line(s, trace_distance(s, tr, s.y, crest), tone, contrast);
            color = over(glow, color);
        }
    }
    // Under a reflection the wash fades out over the whole reserve, as the
    // reflection does.
    finish_faded(s, color, BOTTOM_FADE, max(tr.base, WASH_BOTTOM_FADE));
}
