// resource-gen: draws the images the bundle ships.
//
//   resource-gen <output-folder>
//   resource-gen --help
//
// writes "VinylRecord.png" (1024 x 1024, a black record with grooves, a soft
// sheen and a centre hole, transparent outside the disc) and
// "AppIcon-ui-256.png" (256 x 256). The drawing is deterministic, so the
// same build gives the same files.

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

constexpr double kPi = 3.14159265358979323846;

// A small deterministic sequence for groove tones.
struct Noise {
    unsigned state = 0x9E3779B9u;
    double next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return (state & 0xFFFFFF) / double(0x1000000);
    }
};

void circle(cairo_t* cr, double cx, double cy, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, r, 0, 2 * kPi);
    cairo_close_path(cr);
}

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
    cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
    cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

// An angular highlight between two radii: alpha(theta) of white, drawn as a
// fan of mesh patches so the light sweeps smoothly round the disc.
template <class Alpha> void sheen(cairo_t* cr, double cx, double cy, double r0, double r1, Alpha alpha) {
    constexpr int kSectors = 360;
    cairo_pattern_t* mesh = cairo_pattern_create_mesh();
    for (int i = 0; i < kSectors; ++i) {
        const double t0 = 2 * kPi * i / kSectors, t1 = 2 * kPi * (i + 1) / kSectors;
        const double a0 = alpha(t0), a1 = alpha(t1);
        cairo_mesh_pattern_begin_patch(mesh);
        cairo_mesh_pattern_move_to(mesh, cx + r0 * std::cos(t0), cy + r0 * std::sin(t0));
        cairo_mesh_pattern_line_to(mesh, cx + r1 * std::cos(t0), cy + r1 * std::sin(t0));
        cairo_mesh_pattern_line_to(mesh, cx + r1 * std::cos(t1), cy + r1 * std::sin(t1));
        cairo_mesh_pattern_line_to(mesh, cx + r0 * std::cos(t1), cy + r0 * std::sin(t1));
        cairo_mesh_pattern_set_corner_color_rgba(mesh, 0, 1, 1, 1, a0);
        cairo_mesh_pattern_set_corner_color_rgba(mesh, 1, 1, 1, 1, a0);
        cairo_mesh_pattern_set_corner_color_rgba(mesh, 2, 1, 1, 1, a1);
        cairo_mesh_pattern_set_corner_color_rgba(mesh, 3, 1, 1, 1, a1);
        cairo_mesh_pattern_end_patch(mesh);
    }
    circle(cr, cx, cy, r1);
    circle(cr, cx, cy, r0);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_set_source(cr, mesh);
    cairo_fill(cr);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_pattern_destroy(mesh);
}

// A record of radius r centred at (cx, cy). labelFraction is the radius of
// the label area (which the card covers with the cover art); grooves run
// from just outside it to the rim.
void drawRecord(cairo_t* cr, double cx, double cy, double r, double grooveStep, bool detailed) {
    // Body.
    cairo_pattern_t* body = cairo_pattern_create_radial(cx, cy, 0, cx, cy, r);
    cairo_pattern_add_color_stop_rgb(body, 0.0, 0.075, 0.075, 0.085);
    cairo_pattern_add_color_stop_rgb(body, 1.0, 0.030, 0.030, 0.036);
    circle(cr, cx, cy, r);
    cairo_set_source(cr, body);
    cairo_fill(cr);
    cairo_pattern_destroy(body);

    // Grooves, with a few smooth gaps between tracks.
    const double inner = 0.655 * r, outer = 0.972 * r;
    const double gaps[] = {0.735, 0.812, 0.868, 0.931};
    Noise noise;
    cairo_set_line_width(cr, grooveStep * 0.42);
    for (double g = inner; g <= outer; g += grooveStep) {
        bool inGap = false;
        for (double gap : gaps)
            if (std::fabs(g / r - gap) < 0.006) inGap = true;
        const double tone = inGap ? 0.045 : 0.11 + 0.07 * noise.next();
        const double alpha = inGap ? 0.9 : 0.55 + 0.25 * noise.next();
        circle(cr, cx, cy, g);
        cairo_set_source_rgba(cr, tone, tone, tone + 0.008, alpha);
        cairo_stroke(cr);
    }

    // Dead wax between grooves and label, and the label area itself.
    cairo_set_line_width(cr, std::max(1.0, r * 0.004));
    circle(cr, cx, cy, 0.645 * r);
    cairo_set_source_rgba(cr, 0.22, 0.22, 0.24, 0.55);
    cairo_stroke(cr);
    circle(cr, cx, cy, 0.62 * r);
    cairo_set_source_rgb(cr, 0.055, 0.055, 0.062);
    cairo_fill(cr);
    if (detailed) {
        for (double g : {0.42, 0.5}) {
            circle(cr, cx, cy, g * r);
            cairo_set_source_rgba(cr, 0.16, 0.16, 0.18, 0.6);
            cairo_set_line_width(cr, r * 0.003);
            cairo_stroke(cr);
        }
    }

    // Sheen: two soft lobes of light across the diagonal, and a faint wide one.
    sheen(cr, cx, cy, 0.63 * r, 0.99 * r, [](double t) {
        const double c = std::cos(t + kPi / 4);
        return 0.20 * std::pow(c * c, 9) + 0.05 * std::pow(c * c, 2);
    });
    sheen(cr, cx, cy, 0.63 * r, 0.99 * r, [](double t) {
        const double c = std::cos(t - kPi / 5);
        return 0.05 * std::pow(c * c, 14);
    });

    // Rim: a light edge and a dark bevel just inside it.
    cairo_set_line_width(cr, std::max(1.0, r * 0.006));
    circle(cr, cx, cy, r - r * 0.003);
    cairo_set_source_rgba(cr, 0.35, 0.35, 0.38, 0.55);
    cairo_stroke(cr);
    cairo_set_line_width(cr, std::max(1.0, r * 0.008));
    circle(cr, cx, cy, r * 0.986);
    cairo_set_source_rgba(cr, 0.0, 0.0, 0.0, 0.6);
    cairo_stroke(cr);

    // Centre hole.
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    circle(cr, cx, cy, r * 0.036);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_set_line_width(cr, std::max(0.75, r * 0.004));
    circle(cr, cx, cy, r * 0.036 + r * 0.002);
    cairo_set_source_rgba(cr, 0.30, 0.30, 0.33, 0.7);
    cairo_stroke(cr);
}

void drawVinylRecord(cairo_t* cr, int size) {
    const double c = size / 2.0;
    drawRecord(cr, c, c, c - 1.0, 1.7, true);
}

void drawAppIcon(cairo_t* cr, int size) {
    const double s = size / 256.0;
    cairo_scale(cr, s, s);
    const double x = 24, y = 22, w = 208, h = 208, radius = 47;

    // Shadow under the tile.
    for (int i = 6; i >= 1; --i) {
        roundedRect(cr, x - i * 0.5, y + 3 + i * 0.6, w + i, h + i * 0.4, radius + i * 0.5);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.035);
        cairo_fill(cr);
    }

    // Tile: an evening-sky gradient.
    roundedRect(cr, x, y, w, h, radius);
    cairo_save(cr);
    cairo_clip_preserve(cr);
    cairo_pattern_t* sky = cairo_pattern_create_linear(x, y, x + w, y + h);
    cairo_pattern_add_color_stop_rgb(sky, 0.0, 0.42, 0.24, 0.86);
    cairo_pattern_add_color_stop_rgb(sky, 0.55, 0.22, 0.33, 0.88);
    cairo_pattern_add_color_stop_rgb(sky, 1.0, 0.07, 0.62, 0.86);
    cairo_set_source(cr, sky);
    cairo_fill(cr);
    cairo_pattern_destroy(sky);

    // Soft wallpaper waves along the bottom.
    const double waves[][4] = {{176, 0.18, 150, 196}, {192, 0.14, 210, 176}};
    for (const auto& wave : waves) {
        cairo_move_to(cr, x, wave[0]);
        cairo_curve_to(cr, x + 60, wave[0] - 26, x + 120, wave[2], x + w, wave[3] - 20);
        cairo_line_to(cr, x + w, y + h);
        cairo_line_to(cr, x, y + h);
        cairo_close_path(cr);
        cairo_set_source_rgba(cr, 1, 1, 1, wave[1]);
        cairo_fill(cr);
    }

    // Spectrum bars.
    const double bars[] = {18, 30, 44, 34, 52, 40, 26, 36, 22};
    for (int i = 0; i < 9; ++i) {
        const double bw = 9, gap = 6.5;
        const double bx = 128 - (9 * bw + 8 * gap) / 2 + i * (bw + gap);
        roundedRect(cr, bx, 214 - bars[i], bw, bars[i], 4.5);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.88);
        cairo_fill(cr);
    }
    cairo_restore(cr);

    // The record with a warm label.
    const double cx = 128, cy = 104, r = 64;
    circle(cr, cx + 1, cy + 4, r + 1);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.28);
    cairo_fill(cr);
    drawRecord(cr, cx, cy, r, 2.2, false);
    cairo_pattern_t* label = cairo_pattern_create_linear(cx - 24, cy - 24, cx + 24, cy + 24);
    cairo_pattern_add_color_stop_rgb(label, 0, 1.0, 0.72, 0.36);
    cairo_pattern_add_color_stop_rgb(label, 1, 0.96, 0.36, 0.45);
    circle(cr, cx, cy, r * 0.4);
    circle(cr, cx, cy, r * 0.05);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_set_source(cr, label);
    cairo_fill(cr);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_pattern_destroy(label);

    // Tile edge highlight.
    roundedRect(cr, x + 0.5, y + 0.5, w - 1, h - 1, radius - 0.5);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.18);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

template <class Draw> bool writeImage(const std::filesystem::path& path, int size, Draw draw) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_BEST);
    draw(cr, size);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const std::filesystem::path temp = path.string() + ".tmp";
    const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
                    cairo_surface_write_to_png(surface, temp.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    std::error_code ec;
    if (ok) std::filesystem::rename(temp, path, ec);
    if (!ok || ec) {
        std::filesystem::remove(temp, ec);
        std::fprintf(stderr, "resource-gen: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    constexpr const char* kUsage = "usage: resource-gen <output-folder>\n"
                                   "       resource-gen --help\n";
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // No option is taken: a folder starting with "-" is one mistyped.
    if (argc != 2 || argv[1][0] == '-') {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    if (ec) {
        std::fprintf(stderr, "resource-gen: cannot create %s\n", out.c_str());
        return 1;
    }
    const bool ok = writeImage(out / "VinylRecord.png", 1024, drawVinylRecord) &&
                    writeImage(out / "AppIcon-ui-256.png", 256, drawAppIcon);
    return ok ? 0 : 1;
}
