#version 450
#extension GL_GOOGLE_include_directive : require
// Classic spectrum: one segmented bar per band, lit from the bottom in cells
// 4 points high; "width" is the share of its column a bar fills. The five
// colours run from the bottom cell to the top one. Row 5 (the frame's row 4)
// holds the peaks, drawn as a cap cell above the bar. The bottom cell keeps
// its full colour: its own gap parts it from the drawable's bottom edge.

#include "frame.glsl"

const vec3 DEFAULT_COLORS[5] = vec3[5](vec3(0.025, 0.98, 0.74), vec3(0.22, 1.0, 0.06), vec3(1.0, 0.94, 0.055),
                                        vec3(1.0, 0.48, 0.035), vec3(1.0, 0.105, 0.045));
const float DEFAULT_WIDTH = 0.66;
const float CELL = 4.0;        // points
const float SEGMENT = 0.72;    // lit share of a cell's height

void main() {
    Surface s = surface();
    vec4 color = vec4(0.0);
    float width = clamp(material(15, DEFAULT_WIDTH), 0.3, 0.9);

    // Cells a full bar has: 0.7 of the measured height, less two.
    float reach = EXTENT_SHARE * s.size.y;
    float cells = max(floor(0.7 * reach / CELL), 3.0) - 2.0;

    int band = clamp(int(floor(s.band_x)), 0, BAND_COUNT - 1);
    float column = s.size.x / float(BAND_COUNT);
    float local_x = (s.x - float(band) * column) / column; // 0 ... 1 across the column
    float cover_x = band_mask(local_x * column, 0.5 * (1.0 - width) * column, 0.5 * (1.0 + width) * column, s.px);

    float cell = floor(s.y / CELL);
    float in_cell = s.y - cell * CELL;
    float cover_y = band_mask(in_cell, 0.5 * (1.0 - SEGMENT) * CELL, 0.5 * (1.0 + SEGMENT) * CELL, s.px);
    float cover = cover_x * cover_y;

    if (cover > 0.0 && s.y >= 0.0) {
        float lit = ceil(cells * response(row_value(ROW_BANDS, band)));
        float peak = ceil(cells * response(row_value(ROW_5, band)));
        vec3 c0 = material_color(0, DEFAULT_COLORS[0]);
        vec3 c1 = material_color(3, DEFAULT_COLORS[1]);
        vec3 c2 = material_color(6, DEFAULT_COLORS[2]);
        vec3 c3 = material_color(9, DEFAULT_COLORS[3]);
        vec3 c4 = material_color(12, DEFAULT_COLORS[4]);
        // The bottom cell takes the first colour, the top cell of a full bar the last.
        vec3 tint = gradient5(c0, c1, c2, c3, c4, cell / max(cells - 1.0, 1.0));
        if (cell < lit) {
            color = premul(tint, cover);
        } else if (peak > lit && cell == peak - 1.0) {
            color = premul(mix(tint, vec3(1.0), 0.35), cover * 0.95);
        }
    }
    finish_faded(s, color, 0.0, WASH_BOTTOM_FADE);
}
