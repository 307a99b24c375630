// The uniform block every fragment function reads, and the helpers the
// effects share.
//
// The renderer hands the fragment stage 1680 bytes (420 floats) at set 0,
// binding 0. As std140 `vec4 v[105]` the byte offsets map one to one:
// the float at byte offset o is v[o / 16][(o / 4) % 4].
//
// Rows are 64 floats, one per band, lowest band first; row r value i sits at
// byte 0x100 * r + 4 * i. Scalars follow from 0x600 (see the constants).
//
// Coordinates: gl_FragCoord has its origin at the top left and counts pixels;
// the effects work in points (pixels / scale), y measured from the top, and
// heights measured up from the bottom edge of the drawable.
//
// Every fragment function writes premultiplied colour (colour never above
// alpha), multiplied by the opacity at 0x610; the dimming wash at 0x62C
// darkens the drawable at full strength where the effects draw and fades to
// nothing at its top and bottom edges; effects draw only below the upper
// fraction at 0x604 (the lower Y of the drawable).

#ifndef CANTOVELA_FRAME_GLSL
#define CANTOVELA_FRAME_GLSL

layout(std140, set = 0, binding = 0) uniform FrameBlock {
    vec4 v[105];
} frame;

layout(location = 0) out vec4 out_color;

// Byte offsets of the block.
const int ROW_BYTES = 0x100;
const int ROW_BANDS = 0;          // the 64 bands (light-trace: smoothed)
const int ROW_1 = 1;              // silk-ribbons: band profile; light-trace: luminance
const int ROW_2 = 2;              // rows 2-4: glass or silk profiles, else frame rows 1-3
const int ROW_3 = 3;
const int ROW_4 = 4;
const int ROW_5 = 5;              // frame row 4
const int PEAK_BAND = 0x600;      // light-trace: the largest smoothed band
const int UPPER_FRACTION = 0x604; // share of the height, from the bottom, that may be drawn
const int MIRROR_FLAG = 0x608;    // light-trace: 0 keeps a mirror reserve below the trace
const int LUMINANCE_FLAG = 0x60C; // light-trace: 1 when row 1 holds the background luminance
const int OPACITY = 0x610;
const int CONSTANT_ONE = 0x61C;
const int GAIN = 0x620;
const int SCALAR_323 = 0x624;
const int STYLE = 0x628;
const int DIMMING = 0x62C;
const int WIDTH = 0x630;  // points
const int HEIGHT = 0x634; // points
const int SCALE = 0x638;  // pixels per point
const int LINE_WIDTH = 0x63C; // 3.0: the light trace's core line, in points
const int MATERIAL_ID = 0x640;
const int MATERIAL_VALUES = 0x650;

const int BAND_COUNT = 64;
// Share of the height the extent measures the level against (x of the
// visual extent); the rest is headroom.
const float EXTENT_SHARE = 0.815;
// The wash is at full strength up to this share of the height, from the
// bottom (about the highest crest an effect draws, 0.74 of the measured
// height), and fades from there to nothing at the drawable's top edge.
const float WASH_FULL_SHARE = 0.6;
// Points over which the effects' fills that reach the drawable's bottom edge
// fade out towards that edge, and over which the wash fades out there (long
// enough that no step shows, short enough to stay behind an effect at rest).
const float BOTTOM_FADE = 8.0;
const float WASH_BOTTOM_FADE = 16.0;

float value_at(int byte_offset) {
    int i = byte_offset >> 2;
    return frame.v[i >> 2][i & 3];
}

// Row r, band i (clamped to the row).
float row_value(int r, int i) {
    return value_at(r * ROW_BYTES + 4 * clamp(i, 0, BAND_COUNT - 1));
}

// The material value at index i when the frame carries a material, else the
// style's default.
float material(int i, float fallback) {
    return value_at(MATERIAL_ID) != 0.0 ? value_at(MATERIAL_VALUES + 4 * i) : fallback;
}

vec3 material_color(int i, vec3 fallback) {
    return vec3(material(i, fallback.r), material(i + 1, fallback.g), material(i + 2, fallback.b));
}

// The response curve of the gain g: g v / ((g - 1) v + 1).
float response(float v) {
    float g = value_at(GAIN);
    v = clamp(v, 0.0, 1.0);
    float d = (g - 1.0) * v + 1.0;
    return d > 0.0 ? clamp(g * v / d, 0.0, 1.0) : v;
}

// A row sampled between band centres (Catmull-Rom, never below 0); x is in
// bands, band i's centre at i + 0.5.
float row_at(int r, float x) {
    float t = x - 0.5;
    float f = floor(t);
    int i = int(f);
    t -= f;
    float p0 = row_value(r, i - 1);
    float p1 = row_value(r, i);
    float p2 = row_value(r, i + 1);
    float p3 = row_value(r, i + 2);
    float t2 = t * t;
    float t3 = t2 * t;
    float v = 0.5 * ((2.0 * p1) + (-p0 + p2) * t + (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) * t2 +
                     (-p0 + 3.0 * p1 - 3.0 * p2 + p3) * t3);
    return max(v, 0.0);
}

struct Surface {
    vec2 size;      // width and height in points
    float scale;    // pixels per point
    float px;       // one pixel in points
    float x;        // points from the left
    float y;        // points from the bottom
    float limit;    // the highest point (from the bottom) that may be drawn
    float band_x;   // x in bands (0 ... 64)
};

Surface surface() {
    Surface s;
    float scale = value_at(SCALE);
    s.scale = scale > 0.0 ? scale : 1.0;
    s.px = 1.0 / s.scale;
    s.size = max(vec2(value_at(WIDTH), value_at(HEIGHT)), vec2(1.0));
    vec2 p = gl_FragCoord.xy * s.px;
    s.x = p.x;
    s.y = s.size.y - p.y;
    s.limit = clamp(value_at(UPPER_FRACTION), 0.0, 1.0) * s.size.y;
    s.band_x = clamp(p.x / s.size.x, 0.0, 1.0) * float(BAND_COUNT);
    return s;
}

// Porter-Duff over on premultiplied colours.
vec4 over(vec4 top, vec4 below) {
    return top + below * (1.0 - top.a);
}

// A premultiplied colour from a straight colour and a coverage.
vec4 premul(vec3 color, float alpha) {
    alpha = clamp(alpha, 0.0, 1.0);
    return vec4(clamp(color, 0.0, 1.0) * alpha, alpha);
}

// 0 outside [a, b], 1 inside, with a one-pixel ramp at both ends.
float band_mask(float v, float a, float b, float px) {
    return clamp((v - a) / px + 0.5, 0.0, 1.0) * clamp((b - v) / px + 0.5, 0.0, 1.0);
}

// Five colours spread evenly over t in [0, 1].
vec3 gradient5(vec3 c0, vec3 c1, vec3 c2, vec3 c3, vec3 c4, float t) {
    float s = clamp(t, 0.0, 1.0) * 4.0;
    if (s < 1.0) return mix(c0, c1, s);
    if (s < 2.0) return mix(c1, c2, s - 1.0);
    if (s < 3.0) return mix(c2, c3, s - 2.0);
    return mix(c3, c4, s - 3.0);
}

// 0 at the drawable's bottom edge, rising smoothly to 1 at `length` points
// above it; 1 everywhere for a length of 0.
float bottom_fade(Surface s, float length) {
    return length > 0.0 ? smoothstep(0.0, length, s.y) : 1.0;
}

// The wash's share of the dimming here: 1 from `fade` points above the
// bottom edge up to WASH_FULL_SHARE of the height, easing to 0 at both edges
// so that neither edge of the drawable shows.
float wash_shape(Surface s, float fade) {
    float top = 1.0 - smoothstep(WASH_FULL_SHARE * s.size.y, s.size.y, s.y);
    return top * bottom_fade(s, fade);
}

// The finished pixel: the effect, kept below the upper fraction and faded
// out over its last `effect_fade` points above the bottom edge, over the
// dimming wash faded out over `wash_fade` points there, all multiplied by
// the opacity. Colour never exceeds alpha.
void finish_faded(Surface s, vec4 effect, float effect_fade, float wash_fade) {
    float inside = clamp((s.limit - s.y) / s.px + 0.5, 0.0, 1.0);
    effect *= inside * bottom_fade(s, effect_fade);
    float dimming = clamp(value_at(DIMMING), 0.0, 1.0) * wash_shape(s, wash_fade);
    vec4 color = over(effect, vec4(0.0, 0.0, 0.0, dimming));
    color *= clamp(value_at(OPACITY), 0.0, 1.0);
    color.a = clamp(color.a, 0.0, 1.0);
    color.rgb = min(clamp(color.rgb, 0.0, 1.0), vec3(color.a));
    out_color = color;
}

// The same with the effect fading over BOTTOM_FADE and the wash over
// WASH_BOTTOM_FADE.
void finish(Surface s, vec4 effect) {
    finish_faded(s, effect, BOTTOM_FADE, WASH_BOTTOM_FADE);
}

#endif
