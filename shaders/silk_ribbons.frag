#version 450
#extension GL_GOOGLE_include_directive : require
// Silk ribbons: four soft ribbons whose centre lines follow the band profile
// (row 1, in front) and the three silk profiles (rows 2-4, behind it), each
// with a satin sheen along its folds and a faint drape below. "rear" scales
// the three rear ribbons. The five colours: one per ribbon from front to
// back, each blending into the next along the width.
//
// VARIANT_WALLPAPER_FAST leaves out the drape and the sheen.

#include "frame.glsl"

const vec3 DEFAULT_COLORS[5] = vec3[5](vec3(0.02, 0.94, 1.0), vec3(0.12, 0.55, 1.0), vec3(0.72, 0.34, 1.0),
                                        vec3(1.0, 0.23, 0.52), vec3(1.0, 0.72, 0.24));
const float DEFAULT_REAR = 1.0;

vec3 color_of(int i) {
    return material_color(3 * i, DEFAULT_COLORS[i]);
}

vec4 ribbon(Surface s, int row, float height, float strength, vec3 near, vec3 far, float phase) {
    float level = response(row_at(row, s.band_x));
    float reach = EXTENT_SHARE * s.size.y;
    float centre = reach * (0.7 * level * height + 0.035);
    float half_width = 2.2 + 11.0 * level;

    float dx = 0.5;
    float ahead = reach * (0.7 * response(row_at(row, s.band_x + dx)) * height + 0.035);
    float slope = (ahead - centre) / (dx * s.size.x / float(BAND_COUNT));
    float offset = (s.y - centre) * inversesqrt(1.0 + slope * slope);

    float t = s.x / s.size.x;
    vec3 tint = mix(near, far, smoothstep(0.0, 1.0, t));
    // The ribbon twists as it runs: its width swells and narrows.
    float twist = cos(t * 7.0 + phase * 2.3 + level * 2.0);
    half_width *= 0.45 + 0.55 * abs(twist);
    float across = offset / half_width;
    float soft = exp(-across * across * 1.6);
    vec4 color = premul(tint, soft * 0.78 * strength);

#ifndef VARIANT_WALLPAPER_FAST
    // Satin: light catches the folds where the ribbon turns.
    float fold = (1.0 - abs(twist)) * (0.6 + 0.4 * cos(slope * 2.2 + phase));
    float sheen = soft * soft * fold * 0.55 * strength;
    color = over(premul(mix(tint, vec3(1.0), 0.55), sheen), color);
    // The drape: a veil hanging from the ribbon towards the bottom.
    float below = centre - s.y;
    if (below > 0.0) {
        float veil = exp(-below / (0.35 * centre + 12.0)) * 0.13 * strength;
        color = over(color, premul(tint * 0.8, veil));
    }
#endif
    return color;
}

void main() {
    Surface s = surface();
    float rear = clamp(material(15, DEFAULT_REAR), 0.25, 1.25);
    vec4 color = vec4(0.0);
    if (s.y <= s.limit + 2.0) {
        color = ribbon(s, ROW_4, 0.8 * rear, 0.55, color_of(3), color_of(4), 2.1);
        color = over(ribbon(s, ROW_3, 0.88 * rear, 0.65, color_of(2), color_of(3), 1.3), color);
        color = over(ribbon(s, ROW_2, 0.95 * rear, 0.8, color_of(1), color_of(2), 0.6), color);
        color = over(ribbon(s, ROW_1, 1.0, 1.0, color_of(0), color_of(1), 0.0), color);
    }
    finish(s, color);
}
