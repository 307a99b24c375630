#pragma once
// Colours as the drawing code uses them: components in 0...1 with alpha,
// tagged with the colour space they were made in. Drawing treats every space
// as sRGB; the tag only records what the caller asked for.

#include <algorithm>
#include <cmath>

namespace plat {

// `v` clamped to 0...1; a value that is not finite counts as 0.
inline double clampUnit(double v) {
    return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0;
}

// Rec. 709 luma of encoded (non-linear) components, in their own scale.
template <class T> constexpr T rec709Luma(T red, T green, T blue) {
    return T(0.2126) * red + T(0.7152) * green + T(0.0722) * blue;
}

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
    // Components and alpha clamped by clampUnit; the space is kept.
    Color clamped() const {
        return Color{clampUnit(red), clampUnit(green), clampUnit(blue), clampUnit(alpha), space};
    }

    friend constexpr bool operator==(const Color&, const Color&) = default;
};

} // namespace plat
