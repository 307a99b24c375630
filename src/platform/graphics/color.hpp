#pragma once
// Colours as the drawing code uses them: components in 0...1 with alpha,
// tagged with the colour space they were made in. Drawing treats every space
// as sRGB; the tag only records what the caller asked for.

#include <algorithm>

namespace plat {

enum class ColorSpace { sRGB, deviceRGB, genericGray, deviceGray, calibratedRGB, displayP3 };

struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    ColorSpace space = ColorSpace::sRGB;

    static constexpr Color rgb(double r, double g, double b, double a = 1, ColorSpace s = ColorSpace::sRGB) {
        return Color{r, g, b, a, s};
    }
    // A grey level with alpha in the generic grey space.
    static constexpr Color gray(double level, double a = 1) {
        return Color{level, level, level, a, ColorSpace::genericGray};
    }
    static constexpr Color black(double a = 1) { return gray(0, a); }
    static constexpr Color white(double a = 1) { return gray(1, a); }
    static constexpr Color clear() { return Color{0, 0, 0, 0, ColorSpace::sRGB}; }

    constexpr Color withAlpha(double a) const { return Color{red, green, blue, a, space}; }

    friend constexpr bool operator==(const Color&, const Color&) = default;
};

} // namespace plat
