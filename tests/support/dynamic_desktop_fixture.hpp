#pragma once
// Dynamic desktops on a simulated Mac, made by code: ".madesktop"
// descriptors in "/System/Library/Desktop Pictures", downloaded HEICs in
// "~/Library/Application Support/com.apple.mobileAssetDesktop" (libheif,
// HEVC), dynamic choices naming a descriptor and style option values.
//
//   namespace dd = cantovela::testing::dynamic;
//   dd::installDescriptor("Sonoma", dd::descriptor("Sonoma"));
//   dd::installPicture("Sonoma", dd::picture(dd::Picture::lightDark));
//   resolveDynamicDesktop(dd::choice("Sonoma"), dd::homeURL(), dd::desktopPicturesURL());
//   store.display(uuid, store::entry(dd::slot("Sonoma", "dark")));  // or installDynamicDesktop("Sonoma")
//
// Files go under the current MACHINE_ROOT. No GoogleTest here, so benchmarks
// and the fuzz seed generator use it too: failures come back as values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"
#include "platform/files/files.hpp"
#include "platform/files/paths.hpp"
#include "platform/machine/machine.hpp"
#include "platform/machine/url.hpp"
#include "platform/plist/plist.hpp"
#include "platform/plist/value.hpp"
#include "support/heif_fixture.hpp"
#include "support/wallpaper_store.hpp"

namespace cantovela::testing::dynamic {

namespace pl = plat::plist;
using plat::machine::Url;

inline constexpr std::string_view kProvider = "com.apple.wallpaper.choice.dynamic";
inline constexpr std::string_view kDescriptorFolder = "/System/Library/Desktop Pictures";
inline constexpr std::string_view kDownloadFolder =
    "~/Library/Application Support/com.apple.mobileAssetDesktop";

// The base64 text of a binary property list {"l": light, "d": dark}, a key
// left out when absent.
inline std::string appearanceBase64(std::optional<std::int64_t> light, std::optional<std::int64_t> dark) {
    pl::Dictionary index;
    if (light) index.set("l", pl::Value(*light));
    if (dark) index.set("d", pl::Value(*dark));
    auto bytes = pl::write(pl::Value(std::move(index)), pl::Format::binary);
    return bytes ? plat::base64Encode(*bytes) : std::string();
}

// Tags of a picture's XMP packet; each absent one left out.
struct PictureTags {
    std::optional<std::string> apr = appearanceBase64(0, 1);
    std::optional<std::string> solar{};
    std::optional<std::string> h24{};
};

// An XMP packet with "apple_desktop:apr" as an attribute and the solar and
// time-of-day tags as elements, in kDesktopXmpNamespace.
inline std::string xmpPacket(const PictureTags& tags) {
    std::string packet = std::string("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>") +
                         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                         "<rdf:Description rdf:about=\"\" xmlns:apple_desktop=\"" +
                         std::string(kDesktopXmpNamespace) + "\"";
    if (tags.apr) packet += " apple_desktop:apr=\"" + *tags.apr + "\"";
    packet += ">";
    if (tags.solar) packet += "<apple_desktop:solar>" + *tags.solar + "</apple_desktop:solar>";
    if (tags.h24) packet += "<apple_desktop:h24>" + *tags.h24 + "</apple_desktop:h24>";
    packet += "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
    return packet;
}

// The pictures the tests need.
enum class Picture {
    lightDark,    // two images, apr {"l": 0, "d": 1}
    swapped,      // two images, apr {"l": 1, "d": 0}
    solar,        // lightDark with an "apple_desktop:solar" tag
    timeOfDay,    // lightDark with an "apple_desktop:h24" tag
    threeImages,  // three images, apr {"l": 0, "d": 1}
    sameImage,    // two images, apr {"l": 0, "d": 0}
    darkPastEnd,  // two images, apr {"l": 0, "d": 2}
    noAppearance, // two images, an XMP packet without apr
    noXmp,        // two images, no XMP at all
    oneImage,     // one image, apr {"l": 0, "d": 0}
};

inline PictureTags tagsOf(Picture kind) {
    PictureTags tags;
    switch (kind) {
    case Picture::swapped:
        tags.apr = appearanceBase64(1, 0);
        break;
    case Picture::solar:
        tags.solar = "c29sYXI=";
        break;
    case Picture::timeOfDay:
        tags.h24 = "aDI0";
        break;
    case Picture::sameImage:
    case Picture::oneImage:
        tags.apr = appearanceBase64(0, 0);
        break;
    case Picture::darkPastEnd:
        tags.apr = appearanceBase64(0, 2);
        break;
    case Picture::noAppearance:
        tags.apr.reset();
        break;
    default:
        break;
    }
    return tags;
}

// A HEIC of the kind with images of width x height (light, then dark, then
// a grey third), noise as HeifImage takes it; empty when libheif has no HEVC
// encoder.
inline plat::Bytes picture(Picture kind, int width = 64, int height = 48, int quality = 60,
                           std::uint8_t noise = 0) {
    std::vector<HeifImage> images{{width, height, 230, 226, 214, noise}, {width, height, 24, 28, 40, noise}};
    if (kind == Picture::threeImages) images.push_back({width, height, 128, 128, 128, noise});
    if (kind == Picture::oneImage) images.pop_back();
    const std::string xmp = kind == Picture::noXmp ? std::string() : xmpPacket(tagsOf(kind));
    return heifFile(heif_compression_HEVC, images, xmp, quality);
}

// Fields of a descriptor; each absent one left out.
struct DescriptorFields {
    std::optional<pl::Value> isDynamic = pl::Value(true);
    std::optional<pl::Value> isSolar = pl::Value(false);
    std::optional<pl::Value> mobileAssetID{}; // the file name when absent and named
    bool nameAsID = true;
};

// A descriptor property list for the mobile asset id.
inline plat::Bytes descriptor(std::string_view id, DescriptorFields fields = {},
                              pl::Format format = pl::Format::xml) {
    pl::Dictionary d;
    if (fields.isDynamic) d.set("isDynamic", *fields.isDynamic);
    if (fields.isSolar) d.set("isSolar", *fields.isSolar);
    if (fields.mobileAssetID)
        d.set("mobileAssetID", *fields.mobileAssetID);
    else if (fields.nameAsID)
        d.set("mobileAssetID", pl::Value(id));
    d.set("localizedName", pl::Value("Dynamic"));
    d.set("thumbnailPath",
          pl::Value(std::string(kDescriptorFolder) + "/.thumbnails/" + std::string(id) + ".heic"));
    return store::plistBytes(pl::Value(std::move(d)), format);
}

// The file URL text of a descriptor named name in folder (a macOS path).
inline std::string descriptorURLText(std::string_view name, std::string_view folder = kDescriptorFolder) {
    return Url::fromFileSystemPath(std::string(folder) + "/" + std::string(name) + ".madesktop")
        .absoluteString();
}

// The dynamic provider's configuration of a URL text.
inline plat::Bytes configuration(std::string_view urlText, pl::Format format = pl::Format::binary) {
    return store::imageConfiguration("systemDesktopPicture", urlText, format);
}

// A dynamic choice naming the descriptor of that name in the desktop-pictures
// folder.
inline pl::Dictionary choice(std::string_view name, pl::Format format = pl::Format::binary) {
    return store::choice(std::string(kProvider), configuration(descriptorURLText(name), format));
}

// Style option values {"values": {"style": {"picker": {"_0": {"id": id}}}}}.
inline plat::Bytes styleOptions(std::string_view id, pl::Format format = pl::Format::binary) {
    pl::Dictionary picker{{"_0", pl::Value(pl::Dictionary{{"id", pl::Value(id)}})}};
    pl::Dictionary style{{"picker", pl::Value(std::move(picker))}};
    return store::optionValuesWith(pl::Dictionary{{"style", pl::Value(std::move(style))}}, format);
}

// A store slot value holding the dynamic choice of that name, with the
// style option when a style id is given (for store::entry).
inline pl::Dictionary slot(std::string_view name, std::optional<std::string_view> style = std::nullopt) {
    return store::slot(std::string(kProvider), configuration(descriptorURLText(name)),
                       style ? std::optional<plat::Bytes>(styleOptions(*style)) : std::nullopt);
}

// Lays out the descriptor of that name and its downloaded picture of the
// kind (64 x 48); the picture's real path.
inline plat::Result<std::filesystem::path> installDynamicDesktop(std::string_view name,
                                                                 Picture kind = Picture::lightDark);

// The home folder's macOS path on the current machine.
inline std::string homeMacPath() {
    auto home = plat::machine::homeDirectory();
    if (!home) return {};
    if (!plat::machine::hasMachineRoot()) return home->string();
    return plat::files::macPathUnderRoot(plat::machine::root(), *home).value_or(std::string());
}

// The home folder's URL as a macOS path ("file:///Users/user/"), or its real
// place under the machine root.
inline Url homeURL(bool realPath = false) {
    if (realPath) {
        auto home = plat::machine::homeDirectory();
        return home ? Url::fromFileSystemPath(*home, true) : Url{};
    }
    return Url::fromFileSystemPath(homeMacPath(), true);
}

inline Url desktopPicturesURL() {
    return Url::fromFileSystemPath(std::string(kDescriptorFolder), true);
}

// Real places of a descriptor and of a downloaded picture.
inline plat::Result<std::filesystem::path> descriptorPath(std::string_view name) {
    return plat::machine::resolve(std::string(kDescriptorFolder) + "/" + std::string(name) + ".madesktop");
}
inline plat::Result<std::filesystem::path> picturePath(std::string_view id) {
    return plat::machine::resolve(std::string(kDownloadFolder) + "/" + std::string(id) + ".heic");
}

// Writes bytes at the real path, making its folders.
inline plat::Result<std::filesystem::path> writeFile(plat::Result<std::filesystem::path> path,
                                                     std::span<const std::uint8_t> bytes) {
    if (!path) return path.error();
    if (auto made = plat::files::createDirectory(path->parent_path()); !made) return made.error();
    if (auto written = plat::files::writeFileAtomically(*path, bytes); !written) return written.error();
    return *path;
}

inline plat::Result<std::filesystem::path> installDescriptor(std::string_view name,
                                                             std::span<const std::uint8_t> bytes) {
    return writeFile(descriptorPath(name), bytes);
}
inline plat::Result<std::filesystem::path> installPicture(std::string_view id,
                                                          std::span<const std::uint8_t> bytes) {
    return writeFile(picturePath(id), bytes);
}

inline plat::Result<std::filesystem::path> installDynamicDesktop(std::string_view name, Picture kind) {
    if (auto written = installDescriptor(name, descriptor(name)); !written) return written.error();
    const plat::Bytes heic = picture(kind);
    if (heic.empty()) return plat::Error("cantovela.testing", 1, "libheif has no HEVC encoder");
    return installPicture(name, heic);
}

} // namespace cantovela::testing::dynamic
