/*
 * Builds the option values for a wallpaper store choice as nested property-list dictionaries, and
 * encodes them as binary property lists. cropOnBlackOptionValues composes placementOption and
 * colorOption. The colour space goes into the colour dictionary as the bytes of a separate binary
 * property list, not as a plain string. Only the property list writer can fail, and its error is
 * passed on unchanged.
 */
#include "common/wallpaper_option_values.hpp"

#include <utility>

#include "platform/plist/plist.hpp"

namespace cantovela::wallpaper_options {

namespace pl = plat::plist;

plat::Result<plat::Bytes> colorSpaceData(std::string_view colorSpaceName) {
    // The root is a lone string, so the result is a complete binary property list holding just the
    // name, ready to embed as data.
    return pl::write(pl::Value(colorSpaceName), pl::Format::binary);
}

pl::Dictionary placementOption(std::string_view placementId) {
    pl::Dictionary choice{{"id", pl::Value(placementId)}};
    pl::Dictionary picker{{"_0", pl::Value(std::move(choice))}};
    return pl::Dictionary{{"picker", pl::Value(std::move(picker))}};
}

pl::Dictionary colorOption(const std::array<double, 4>& components, plat::Bytes colorSpace) {
    pl::Array values;
    values.reserve(components.size());
    // Components keep the array's order, so kOpaqueBlack gives [0.0, 0.0, 0.0, 1.0] (red, green,
    // blue, alpha).
    for (double c : components)
        values.emplace_back(c);
    pl::Dictionary color{{"components", pl::Value(std::move(values))},
                         {"colorSpace", pl::Value(std::move(colorSpace))}};
    pl::Dictionary inner{{"color", pl::Value(std::move(color))}};
    pl::Dictionary choice{{"_0", pl::Value(std::move(inner))}};
    return pl::Dictionary{{"color", pl::Value(std::move(choice))}};
}

plat::Result<pl::Dictionary> cropOnBlackOptionValues() {
    auto space = colorSpaceData(kGenericRgbColorSpace);
    // If the colour space cannot be encoded, this returns before any dictionary is built.
    if (!space) return space.error();
    return pl::Dictionary{{"placement", pl::Value(placementOption(kCropPlacement))},
                          {"color", pl::Value(colorOption(kOpaqueBlack, std::move(*space)))}};
}

plat::Result<plat::Bytes> encodeOptionValues(const pl::Dictionary& values) {
    return pl::write(pl::Value(pl::Dictionary{{"values", pl::Value(values)}}), pl::Format::binary);
}

} // namespace cantovela::wallpaper_options
