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

    struct ActiveDesktop {
        std::vector<std::string> path;
        Dictionary content; // "Shuffle" of "$null" removed
        friend bool operator==(const ActiveDesktop& a, const ActiveDesktop& b);
    };

    static ProviderState extensionProviderState(std::string_view slot, const Dictionary* entry);
    static ProviderState displayEntryState(std::string_view slot, const Dictionary& in, std::string_view display);
    static ProviderState displayUsesExtension(std::string_view slot, const Dictionary& store, std::string_view display,
                                              std::optional<std::string_view> space);
    static ProviderState anyEntryUsesExtension(std::string_view slot, const plat::plist::Value& in);
    static bool screensaverUsesExtension(const Dictionary& store);
    static std::optional<SpaceTable> currentSpaces(const DisplaysTable& displays,
                                                   const plat::plist::Array& managedSpaces);
    static std::optional<ActiveDesktop> activeDesktop(const Dictionary& store, std::string_view display,
                                                      std::string_view space);
    static std::optional<std::string> provider(const Dictionary& content);
    static bool sameSpaces(const SpaceTable& saved, const DisplaysTable& live, const plat::plist::Array& managedSpaces);
    static bool sameActiveDesktops(const Dictionary& snapshot, const Dictionary& live, const DisplaysTable& displays,
                                   const SpaceTable& spaces, std::string_view provider);

    static std::optional<Step> child(std::string_view key, const std::vector<std::string>& path, const Dictionary& of);
    static std::optional<Step> child(std::string_view key, const Step& in);
    static std::optional<Step> childMatching(std::string_view key, const Step& in);

    // The activation plan.
    static plat::Result<Dictionary> extensionOptionValues();
    static plat::Result<Dictionary> extensionEntry(const Dictionary& optionValues, std::string_view provider);
    static plat::Result<Dictionary> extensionSelection(std::string_view provider);
};

} // namespace cantovela::host_tool
