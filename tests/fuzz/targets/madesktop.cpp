// The property lists behind a dynamic-desktop choice. The first byte picks
// what the rest is: a ".madesktop" descriptor (under one of a few file
// names), a choice's "Configuration" data, or the style option values. Every
// answer is checked against a direct read of the property list, and every
// failure must be the staging's own error with nothing underneath. The
// descriptor a configuration names is looked for under a machine root that
// does not exist, so nothing outside the input decides an answer.
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "host-tool/staging/dynamic_desktops.hpp"
#include "host-tool/staging/staging_errors.hpp"
#include "platform/machine/url.hpp"
#include "platform/plist/plist.hpp"

namespace pl = plat::plist;
namespace st = cantovela::staging;

namespace {

using cantovela::fuzz::EmptyMachine;
using cantovela::fuzz::require;

constexpr std::string_view kNames[] = {"Sonoma", "..", "", "a/b"};

bool isOwnError(const plat::Error& error, std::int64_t code) {
    return error.domain == st::kBackgroundErrorDomain && error.code == code && !error.underlying;
}

std::optional<pl::Dictionary> directDictionary(cantovela::fuzz::Input bytes) {
    if (bytes.size() > st::kMaxDynamicPlistBytes) return std::nullopt;
    auto value = pl::read(bytes);
    if (!value || !value->isDictionary()) return std::nullopt;
    return *value->asDictionary();
}

void descriptor(cantovela::fuzz::Input bytes, std::string_view name) {
    const auto id = st::dynamicMobileAssetID(bytes, name);
    if (!id) return;
    require(*id == name && !id->empty() && *id != "." && *id != ".." && id->find('/') == std::string::npos,
            "the id is the descriptor's own plain name");
    const auto fields = directDictionary(bytes);
    require(fields.has_value(), "an accepted descriptor is a dictionary");
    const pl::Value* isDynamic = fields->find("isDynamic");
    const pl::Value* isSolar = fields->find("isSolar");
    require(isDynamic && isDynamic->asBool() == std::optional<bool>(true), "isDynamic is true");
    require(isSolar && isSolar->asBool() == std::optional<bool>(false), "isSolar is false");
}

void configuration(cantovela::fuzz::Input bytes) {
    pl::Dictionary choice{{"Provider", pl::Value("com.apple.wallpaper.choice.dynamic")},
                          {"Configuration", pl::Value(plat::Bytes(bytes.begin(), bytes.end()))}};
    const auto url = st::dynamicDescriptorURL(choice);
    if (url) {
        require(url->isFile() && url->pathExtension() == st::kDescriptorExtension,
                "a descriptor URL is a file URL ending in .madesktop");
        const auto fields = directDictionary(bytes);
        require(fields && fields->size() == 2, "the configuration has exactly two keys");
    }
    EmptyMachine machine;
    const auto home = plat::machine::Url::fromFileSystemPath("/Users/user", true);
    const auto folder = plat::machine::Url::fromFileSystemPath(std::string(st::kDesktopPicturesPath), true);
    const auto found = st::resolveDynamicDesktop(choice, home, folder);
    require(!found && isOwnError(found.error(), 3), "nothing is found on an empty machine");
}

void style(cantovela::fuzz::Input bytes) {
    const auto appearance = st::dynamicStyle(plat::Bytes(bytes.begin(), bytes.end()));
    if (!appearance) {
        require(isOwnError(appearance.error(), 3) &&
                    appearance.error().description == st::message::kDynamicAppearanceUnsupported,
                "a refused style is the appearance error");
        return;
    }
    if (bytes.empty()) return;
    const auto options = directDictionary(bytes);
    require(options && options->find("values") && options->find("values")->isDictionary(),
            "an accepted style option has its values");
}

} // namespace

void cantovela::fuzz::madesktop(Input data) {
    if (data.empty()) return;
    const std::uint8_t mode = data[0];
    const Input rest = data.subspan(1);
    switch (mode % 3) {
    case 0:
        descriptor(rest, kNames[(mode / 3) % std::size(kNames)]);
        break;
    case 1:
        configuration(rest);
        break;
    default:
        style(rest);
        break;
    }
}
