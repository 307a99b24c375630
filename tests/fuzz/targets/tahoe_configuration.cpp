// The Tahoe appearance decision: any bytes as a display's option values,
// under a Tahoe choice (the answer checked against a direct read of the
// property list) and under a choice with one byte of configuration (always
// refused, whatever the options say).
#include "fuzz/fuzz_target.hpp"
#include "host-tool/staging/tahoe_videos.hpp"

#include <optional>
#include <string>

#include "platform/plist/plist.hpp"

namespace {

using cantovela::fuzz::require;
namespace staging = cantovela::staging;
namespace pl = plat::plist;

// The word along "values" / "appearance" / "picker" / "_0" / "id", read
// directly; nothing when any step is missing or of another type.
std::optional<std::string> idWord(const pl::Value& root) {
    const pl::Value* v = &root;
    for (const char* key : {"values", "appearance", "picker", "_0", "id"}) {
        v = v->find(key);
        if (!v) return std::nullopt;
    }
    const std::string* word = v->asString();
    return word ? std::optional<std::string>(*word) : std::nullopt;
}

} // namespace

void cantovela::fuzz::tahoe_configuration(Input data) {
    pl::Dictionary choice;
    choice.set("Provider", pl::Value("com.apple.NeptuneOneExtension"));
    choice.set("Configuration", pl::Value(plat::Bytes{}));
    const std::optional<plat::Bytes> options = plat::Bytes(data.begin(), data.end());

    const auto light = staging::tahoeAppearanceIsDark(choice, options, false);
    const auto dark = staging::tahoeAppearanceIsDark(choice, options, true);
    require(light.ok() == dark.ok(), "the system appearance never decides whether options are accepted");
    if (!light.ok()) {
        require(light.error() == staging::tahoeConfigurationError() && dark.error() == light.error(),
                "a refusal is the configuration error alone");
    } else {
        require(data.size() <= staging::kMaxTahoeOptionValuesBytes, "options over the cap are refused");
        const bool automatic = !*light && *dark;
        const bool fixed = *light == *dark;
        require(automatic || fixed, "the system appearance only decides an automatic choice");
        if (fixed && !data.empty()) {
            pl::ReadOptions readOptions;
            readOptions.maxBytes = staging::kMaxTahoeOptionValuesBytes;
            readOptions.maxDepth = staging::kMaxTahoeOptionValuesDepth;
            auto value = pl::read(data, readOptions);
            require(value.ok(), "accepted options are a property list");
            require(idWord(*value) == std::optional<std::string>(*light ? "dark" : "light"),
                    "a fixed appearance is the options' own word");
        }
    }

    choice.set("Configuration", pl::Value(plat::Bytes{0}));
    const auto configured = staging::tahoeAppearanceIsDark(choice, options, false);
    require(!configured.ok() && configured.error() == staging::tahoeConfigurationError(),
            "a choice with configuration bytes is refused before its options are read");
}
