#pragma once
// Option values of a wallpaper store choice ("EncodedOptionValues"): the
// placement picker and the fill colour, in the nested shape the system's
// wallpaper settings keep, and their encoding as a binary property list
// {"values": option dictionary}.

#include <array>
#include <string_view>

#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"
#include "platform/plist/value.hpp"

namespace cantovela::wallpaper_options {

inline constexpr std::string_view kCropPlacement = "Crop";
inline constexpr std::string_view kGenericRgbColorSpace = "kCGColorSpaceGenericRGB";
// Opaque black: red, green, blue, alpha.
inline constexpr std::array<double, 4> kOpaqueBlack{0.0, 0.0, 0.0, 1.0};

// A binary property list whose root is the colour space's name.
plat::Result<plat::Bytes> colorSpaceData(std::string_view colorSpaceName = kGenericRgbColorSpace);

// {"picker": {"_0": {"id": placementId}}}
plat::plist::Dictionary placementOption(std::string_view placementId);

// {"color": {"_0": {"color": {"components": [r, g, b, a], "colorSpace": data}}}}
plat::plist::Dictionary colorOption(const std::array<double, 4>& components, plat::Bytes colorSpace);

// {"placement": "Crop" picker, "color": opaque black in generic RGB}: the
// desktop option values of the extension's choice. Fails with the property
// list writer's error when the colour space cannot be encoded.
plat::Result<plat::plist::Dictionary> cropOnBlackOptionValues();

// A binary property list whose root is {"values": values}.
plat::Result<plat::Bytes> encodeOptionValues(const plat::plist::Dictionary& values);

} // namespace cantovela::wallpaper_options
