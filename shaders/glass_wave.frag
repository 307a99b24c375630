#version 450
#extension GL_GOOGLE_include_directive : require
// Glass wave: three translucent wave fills, each with a bright rim, drawn
// from the glass profiles (rows 2-4: the sharp front profile, then two wider
// ones behind it). "rear" scales the two rear waves; the five colours run
// from the lowest band to the highest.
//
// Built once per pipeline variant (VARIANT_* defines); all draw the same.

#include "frame.glsl"

const vec3 DEFAULT_COLORS[5] = vec3[5](vec3(0.02, 0.96, 1.0), vec3(0.06, 0.52, 1.0), vec3(0.3, 0.23, 1.0),
                                        vec3(0.7, 0.2, 1.0), vec3(1.0, 0.22, 0.88));
const float DEFAULT_REAR = 1.0;

vec3 color_at(float t) {
    return gradient5(material_color(0, DEFAULT_COLORS[0]), material_color(3, DEFAULT_COLORS[1]),
                     material_color(6, DEFAULT_COLORS[2]), material_color(9, DEFAULT_COLORS[3]),
                     material_color(12, DEFAULT_COLORS[4]), t);
}

// One wave: the profile row gives the crest height at this column; `height`
// scales the level, `strength` the whole layer, `shift` moves the colours.
vec4 wave(Surface s, int row, float height, float strength, float shift) {
    float level = response(row_at(row, s.band_x));
    float reach = EXTENT_SHARE * s.size.y;
    float crest = reach * (0.7 * level * height + 0.04);

    // Slope of the crest, for an even rim across steep flanks.
    float dx = 0.5;
    float ahead = reach * (0.7 * response(row_at(row, s.band_x + dx)) * height + 0.04);
    float slope = (ahead - crest) / (dx * s.size.x / float(BAND_COUNT));
    float normal_scale = inversesqrt(1.0 + slope * slope);

    float depth = crest - s.y;           // > 0 inside the fill
    float distance = depth * normal_scale; // perpendicular, in points
    float t = clamp(s.x / s.size.x + shift, 0.0, 1.0);
    vec3 tint = color_at(t);

    // The body: clear glass that gathers colour towards the crest.
    float body_cover = clamp(depth / s.px + 0.5, 0.0, 1.0);
    float falloff = exp(-max(depth, 0.0) / (0.45 * crest + 10.0));
    float body_alpha = body_cover * (0.16 + 0.42 * falloff) * strength;
    vec3 body = mix(tint * 0.55, tint, falloff);
    vec4 color = premul(body, body_alpha);

    // A sheen just under the rim.
    float sheen = exp(-pow((distance - 4.0) / 3.0, 2.0)) * body_cover * 0.35 * strength;
    color = over(premul(mix(tint, vec3(1.0), 0.6), sheen), color);

    // The rim and its glow above the crest.
    float rim = exp(-pow(distance / 0.9, 2.0)) * strength;
    float glow = exp(-max(-distance, 0.0) / 7.0) * (1.0 - body_cover) * 0.3 * strength;
    color = over(premul(tint, glow), color);
    color = over(premul(mix(tint, vec3(1.0), 0.35), rim), color);
    return color;
}

void main() {
    Surface s = surface();
    float rear = clamp(material(15, DEFAULT_REAR), 0.25, 1.25);
    vec4 color = vec4(0.0);
    if (s.y <= s.limit + 2.0) {
        color = wave(s, ROW_4, 0.9 * rear, 0.5, 0.24);
        color = over(wave(s, ROW_3, 0.96 * rear, 0.72, 0.12), color);
        color = over(wave(s, ROW_2, 1.0, 1.0, 0.0), color);
    }
    finish(s, color);
}
