#pragma once
// Readers of the system wallpaper store (Index.plist) and the activation
// plan written for the main application. Every reader is a pure function of
// its arguments; "iteration order" is the file order of the dictionaries.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/clock.hpp"
#include "platform/core/result.hpp"
#include "platform/plist/value.hpp"

namespace cantovela::host_tool {

// Whether a place of the store names the extension: undetermined when it
// holds no applicable entry.
enum class ProviderState { no, yes, undetermined };

struct WallpaperSelection {
    WallpaperSelection() = delete;

    using Dictionary = plat::plist::Dictionary;
    // Display key (the display id in decimal) → display UUID string.
    using DisplaysTable = std::map<std::string, std::string>;
    // Display key → Space UUID.
    using SpaceTable = std::map<std::string, std::string>;
    // A key path from the store's root and the dictionary found there.
    using Step = std::pair<std::vector<std::string>, const Dictionary*>;

    // The slot value in force for a display and Space: its key path from the
    // store's root (keys as stored, ending in "Desktop" or "Linked") and its
    // "Content". Equal when the paths are equal element by element and the
    // contents are equal property-list dictionaries (plat::plist equality:
    // numbers by value, keys in any order).
    struct ActiveDesktop {
        std::vector<std::string> path;
        Dictionary content; // "Shuffle" of "$null" removed
        friend bool operator==(const ActiveDesktop& a, const ActiveDesktop& b);
    };

    // Provider tests. Slots are "Desktop" or "Idle"; an entry's "Linked" slot
    // is read when the asked slot key is absent. Display and Space UUIDs are
    // matched ignoring case, the first match in file order winning; a
    // "Displays" (or, with a Space, "Spaces") dictionary holding anything
    // but dictionaries is not read.

    static ProviderState extensionProviderState(std::string_view slot, const Dictionary* entry);
    static ProviderState displayEntryState(std::string_view slot, const Dictionary& in,
                                           std::string_view display);
    static ProviderState displayUsesExtension(std::string_view slot, const Dictionary& store,
                                              std::string_view display,
                                              std::optional<std::string_view> space);
    // Deep search: yes when any entry outside the slot keys and
    // "SystemDefault" names the extension; "SystemDefault" only where nothing
    // else decided.
    static ProviderState anyEntryUsesExtension(std::string_view slot, const plat::plist::Value& in);
    static ProviderState anyEntryUsesExtension(std::string_view slot, const Dictionary& in);
    static bool screensaverUsesExtension(const Dictionary& store);
    // Display key → Space UUID from the managed Spaces list (at most 64
    // elements, "ManagedSpaceID" else "id64" non-zero, one shared "MAIN"
    // element serving every display); nothing when any display has none.
    static std::optional<SpaceTable> currentSpaces(const DisplaysTable& displays,
                                                   const plat::plist::Array& managedSpaces);
    static std::optional<ActiveDesktop> activeDesktop(const Dictionary& store, std::string_view display,
                                                      std::string_view space);
    static std::optional<std::string> provider(const Dictionary& content);
    static bool sameSpaces(const SpaceTable& saved, const DisplaysTable& live,
                           const plat::plist::Array& managedSpaces);
    static bool sameActiveDesktops(const Dictionary& snapshot, const Dictionary& live,
                                   const DisplaysTable& displays, const SpaceTable& spaces,
                                   std::string_view provider);

    static std::optional<Step> child(std::string_view key, const std::vector<std::string>& path,
                                     const Dictionary& of);
    static std::optional<Step> child(std::string_view key, const Step& in);
    static std::optional<Step> childMatching(std::string_view key, const Step& in);

    // The activation plan: {"AllSpacesAndDisplays": {"Desktop": entry,
    // "Idle": entry}} naming the provider. Each entry reads the clock's wall
    // time once for its "LastSet" and "LastUse"; the desktop entry is made
    // first. Serialize the root as a binary property list.
    static plat::Result<Dictionary> extensionOptionValues();
    static plat::Result<Dictionary> extensionEntry(const Dictionary& optionValues, std::string_view provider,
                                                   const plat::Clock& clock = plat::systemClock());
    static plat::Result<Dictionary> extensionSelection(std::string_view provider,
                                                       const plat::Clock& clock = plat::systemClock());

    // Seconds since 2001-01-01 (the property-list date) of a wall-clock time.
    static plat::plist::Date storeDate(const plat::Clock& clock);
    // Case-insensitive key match ("ignoring case", canonical forms alike) and
    // the upper-case form used for display identifiers.
    static bool equalIgnoringCase(std::string_view a, std::string_view b);
    static std::string upperCased(std::string_view s);
};

} // namespace cantovela::host_tool
