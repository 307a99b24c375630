// The screen saver a parsed wallpaper index names for a space.
#include "deskward/screensaver_index_names.hpp"

#include <algorithm>

#include "deskward/models.hpp"
#include "deskward/space_queries.hpp"
#include "deskward/spaces_manager.hpp"

namespace deskward {

namespace pl = plat::plist;

namespace {

// A linked provider under this prefix that is not a screen-saver provider reports as "Automatic".
constexpr std::string_view kWallpaperProviderPrefix = "com.apple.wallpaper.";

// Element 0 of the slot value's "Content" / "Choices" array of dictionaries.
const pl::Dictionary* firstChoice(const pl::Dictionary* slot) {
    if (!slot) return nullptr;
    const pl::Dictionary* content = dictionaryAt(*slot, "Content");
    if (!content) return nullptr;
    const pl::Array* choices = arrayOfDictionaries(content->find("Choices"));
    // An empty Choices array, or one holding a non-dictionary, gives nullptr. Only element 0 is
    // ever consulted.
    if (!choices || choices->empty()) return nullptr;
    return choices->front().asDictionary();
}

bool providerIs(const pl::Dictionary* dictionary, std::string_view provider) {
    if (!dictionary) return false;
    const std::string* text = textValue(dictionary->find("Provider"));
    return text && *text == provider;
}

bool isScreensaverProvider(std::string_view provider) {
    return std::any_of(kAllScreensaverTypes.begin(), kAllScreensaverTypes.end(),
                       [provider](ScreensaverType type) { return providerIdentifier(type) == provider; });
}

std::optional<std::string> decodedName(const pl::Dictionary* choice, const ConfigurationNamer& name) {
    if (!choice) return std::nullopt;
    const pl::Value* configuration = choice->find("Configuration");
    const plat::Bytes* data = configuration ? configuration->asData() : nullptr;
    // Without configuration data or a decoder, nothing is decoded. The decoder receives the raw
    // bytes, which can be empty.
    if (!data || !name) return std::nullopt;
    return name(*data);
}

// A slot value whose first choice has configuration data, or names the
// classic Mac screen saver.
bool usable(const pl::Dictionary* slot) {
    const pl::Dictionary* choice = firstChoice(slot);
    if (!choice) return false;
    const pl::Value* configuration = choice->find("Configuration");
    // Empty configuration data does not count. The classic Mac provider is accepted without data
    // because idleName names it without decoding.
    if (configuration && configuration->asData() && !configuration->asData()->empty()) return true;
    return providerIs(choice, kClassicMacProvider);
}

// An "Idle" slot value: "Classic Mac", else the decoded name.
std::optional<std::string> idleName(const pl::Dictionary* slot, const ConfigurationNamer& name) {
    const pl::Dictionary* choice = firstChoice(slot);
    // The classic provider is checked first, so its choice never reaches the decoder.
    if (providerIs(choice, kClassicMacProvider)) return std::string(kClassicMacName);
    return decodedName(choice, name);
}

// A "Linked" slot value whose own "Provider" is the dynamic desktop's.
std::optional<std::string> linkedDynamicDesktop(const pl::Dictionary* slot) {
    // This checks the slot's own "Provider", not its first choice's.
    if (providerIs(slot, kNeptuneProvider)) return std::string(kDynamicDesktopName);
    return std::nullopt;
}

} // namespace

const pl::Dictionary* screensaverContainer(const pl::Dictionary& index, std::string_view spaceUUID) {
    // "AllSpacesAndDisplays" wins only when its Idle or Linked slot is usable. An entry holding,
    // say, only "Desktop" falls through to the per-space lookup.
    if (const pl::Dictionary* all = dictionaryAt(index, "AllSpacesAndDisplays");
        all && (usable(dictionaryAt(*all, "Idle")) || usable(dictionaryAt(*all, "Linked"))))
        return all;
    const pl::Dictionary* spaces = dictionaryAt(index, "Spaces");
    if (spaces && !spaces->empty()) {
        if (const pl::Dictionary* space = dictionaryAt(*spaces, spaceUUID)) return space;
        // The "" key is the default space. When spaceUUID is itself empty, the first lookup has
        // already tried it.
        if (!spaceUUID.empty())
            if (const pl::Dictionary* fallback = dictionaryAt(*spaces, "")) return fallback;
    }
    // This is reached with no "Spaces", an empty one, or no matching entry, and it may still give
    // nullptr.
    return dictionaryAt(index, "SystemDefault");
}

std::vector<std::string> displayKeyOrder(const pl::Dictionary& displays,
                                         const std::vector<std::string>& connectedDisplayUUIDs) {
    std::vector<std::string> connected;
    std::vector<std::string> others;
    for (const auto& [key, value] : displays) {
        // Keys that are not UUIDs are skipped. With the keys met in the order U2, U1, U3 and only
        // U3 connected, the result is U3, U1, U2.
        if (!isUUID(key)) continue;
        const bool isConnected = std::find(connectedDisplayUUIDs.begin(), connectedDisplayUUIDs.end(), key) !=
                                 connectedDisplayUUIDs.end();
        (isConnected ? connected : others).push_back(key);
    }
    std::sort(others.begin(), others.end());
    connected.insert(connected.end(), std::make_move_iterator(others.begin()),
                     std::make_move_iterator(others.end()));
    return connected;
}

std::optional<std::string> screensaverNameInContainer(const pl::Dictionary& container,
                                                      const ConfigurationNamer& name,
                                                      const ConnectedDisplayUUIDs& connectedDisplayUUIDs) {
    // The order is: the Idle slot, then the Linked slot, then the "Default" entry, then each
    // display. The first place that yields a name wins.
    if (auto found = idleName(dictionaryAt(container, "Idle"), name)) return found;

    if (const pl::Dictionary* choice = firstChoice(dictionaryAt(container, "Linked"))) {
        const std::string* provider = textValue(choice->find("Provider"));
        // A linked wallpaper provider answers "Automatic" before the decoder runs. Screen-saver
        // providers and any other provider go on to decoding.
        if (provider && !isScreensaverProvider(*provider) && provider->starts_with(kWallpaperProviderPrefix))
            return std::string(kAutomaticName);
        if (auto found = decodedName(choice, name)) return found;
    }

    // The Default entry skips the "Automatic" rule. It tries Idle, then the decoded Linked choice,
    // then the Linked slot's own dynamic-desktop provider.
    if (const pl::Dictionary* defaultEntry = dictionaryAt(container, "Default")) {
        if (auto found = idleName(dictionaryAt(*defaultEntry, "Idle"), name)) return found;
        const pl::Dictionary* linked = dictionaryAt(*defaultEntry, "Linked");
        if (auto found = decodedName(firstChoice(linked), name)) return found;
        if (auto found = linkedDynamicDesktop(linked)) return found;
    }

    const pl::Dictionary* displays = dictionaryAt(container, "Displays");
    if (!displays) return std::nullopt;
    // The connected displays are asked for only here, once per call, and only when "Displays"
    // exists.
    const std::vector<std::string> connected =
        connectedDisplayUUIDs ? connectedDisplayUUIDs() : std::vector<std::string>{};
    for (const std::string& key : displayKeyOrder(*displays, connected)) {
        const pl::Dictionary* entry = dictionaryAt(*displays, key);
        // Display entries that are not dictionaries are skipped.
        if (!entry) continue;
        if (auto found = idleName(dictionaryAt(*entry, "Idle"), name)) return found;
        const pl::Dictionary* linked = dictionaryAt(*entry, "Linked");
        if (auto found = decodedName(firstChoice(linked), name)) return found;
        if (auto found = linkedDynamicDesktop(linked)) return found;
    }
    return std::nullopt;
}

std::optional<std::string> screensaverNameInIndex(const pl::Dictionary& index, std::string_view spaceUUID,
                                                  const ConfigurationNamer& name,
                                                  const ConnectedDisplayUUIDs& connectedDisplayUUIDs) {
    const pl::Dictionary* container = screensaverContainer(index, spaceUUID);
    // With no container, nothing is decoded and the displays are never asked for.
    if (!container) return std::nullopt;
    return screensaverNameInContainer(*container, name, connectedDisplayUUIDs);
}

} // namespace deskward
