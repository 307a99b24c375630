// A wallpaper store read as the host tool reads it, and every store reader
// over it: provider tests for a few displays with and without Spaces, the
// deep search (which ignores key order), the screen-saver test, the active
// desktop, current Spaces from the input's managed Spaces list (the root
// array, or the store's "ManagedSpaces" array) and the reconnect
// comparisons of the store with itself.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cantovela/signing_identities.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/plist_order.hpp"
#include "host-tool/commands/wallpaper_selection.hpp"
#include "platform/plist/plist.hpp"

namespace pl = plat::plist;
using cantovela::host_tool::ProviderState;
using cantovela::host_tool::WallpaperSelection;

namespace {

using cantovela::fuzz::require;

constexpr std::string_view kSelectionDisplays[] = {"0A8C43B1-5E2F-4C77-9D10-2B9E1F6C3A44",
                                                   "37D8832A-2D66-02CA-B9F7-8F30A301B230", "MAIN", ""};
constexpr std::string_view kSpaces[] = {"5F0E7A11-0000-4000-8000-AAAAAAAAAAAA",
                                        "5f0e7a11-0000-4000-8000-bbbbbbbbbbbb"};
// Display keys of the store looked at beyond the fixed ones.
constexpr std::size_t kMaxStoreDisplays = 8;
// Nesting the key-order copy follows (the reader's own cap).
constexpr std::size_t kMaxDepth = 256;

void checkActiveDesktop(const std::optional<WallpaperSelection::ActiveDesktop>& active) {
    if (!active) return;
    require(active->path.size() >= 2, "a path names an entry and a slot");
    require(active->path.back() == "Desktop" || active->path.back() == "Linked", "the path ends in a slot");
    const pl::Value* shuffle = active->content.find("Shuffle");
    require(!shuffle || !(*shuffle == pl::Value("$null")), "a $null shuffle is removed");
}

} // namespace

void cantovela::fuzz::store_selection(Input data) {
    const auto value = pl::read(data);
    if (!value) return;

    const pl::Dictionary empty;
    const pl::Dictionary& store = value->asDictionary() ? *value->asDictionary() : empty;
    const pl::Array none;
    const pl::Array* managed = value->asArray();
    if (!managed)
        if (const pl::Value* list = store.find("ManagedSpaces")) managed = list->asArray();
    if (!managed) managed = &none;

    WallpaperSelection::DisplaysTable displays;
    std::size_t key = 1;
    for (std::string_view d : kSelectionDisplays)
        displays.emplace(std::to_string(key++), std::string(d));
    if (const pl::Value* stored = store.find("Displays"); stored && stored->asDictionary())
        for (const auto& [uuid, entry] : *stored->asDictionary()) {
            if (key > std::size(kSelectionDisplays) + kMaxStoreDisplays) break;
            displays.emplace(std::to_string(key++), uuid);
        }

    const std::string extension(cantovela::build::EXTENSION_ID);
    for (const char* slot : {"Desktop", "Idle"}) {
        const ProviderState deep = WallpaperSelection::anyEntryUsesExtension(slot, *value);
        require(WallpaperSelection::anyEntryUsesExtension(
                    slot, cantovela::fuzz::reversedKeys(*value, kMaxDepth)) == deep,
                "key order does not change the deep search");
        for (const auto& [k, display] : displays) {
            (void)WallpaperSelection::displayEntryState(slot, store, display);
            (void)WallpaperSelection::displayUsesExtension(slot, store, display, std::nullopt);
            for (std::string_view space : kSpaces)
                (void)WallpaperSelection::displayUsesExtension(slot, store, display, space);
        }
        const pl::Value* all = store.find("AllSpacesAndDisplays");
        (void)WallpaperSelection::extensionProviderState(slot, all ? all->asDictionary() : nullptr);
    }
    const pl::Value* all = store.find("AllSpacesAndDisplays");
    require(WallpaperSelection::screensaverUsesExtension(store) ==
                (WallpaperSelection::extensionProviderState("Idle", all ? all->asDictionary() : nullptr) ==
                 ProviderState::yes),
            "the screen-saver test reads \"AllSpacesAndDisplays\" only");

    WallpaperSelection::SpaceTable spaces;
    for (const auto& [k, display] : displays) {
        for (std::string_view space : kSpaces)
            checkActiveDesktop(WallpaperSelection::activeDesktop(store, display, space));
        spaces.emplace(k, std::string(kSpaces[k.size() % 2]));
    }

    bool allNameExtension = true;
    for (const auto& [k, display] : displays) {
        const auto active = WallpaperSelection::activeDesktop(store, display, spaces.at(k));
        const auto provider = active ? WallpaperSelection::provider(active->content) : std::nullopt;
        // A NaN inside the content equals nothing, so such a store does not
        // agree with itself.
        allNameExtension = allNameExtension && provider && *provider == extension && *active == *active;
    }
    require(WallpaperSelection::sameActiveDesktops(store, store, displays, spaces, extension) ==
                allNameExtension,
            "a store agrees with itself where the extension is in force");

    const auto current = WallpaperSelection::currentSpaces(displays, *managed);
    if (current) {
        require(current->size() == displays.size(), "every display has a Space");
        require(WallpaperSelection::sameSpaces(*current, displays, *managed), "current Spaces are the same");
    }
    // A smaller table: the first display alone.
    const WallpaperSelection::DisplaysTable first{*displays.begin()};
    if (const auto one = WallpaperSelection::currentSpaces(first, *managed))
        require(one->size() == 1 && WallpaperSelection::sameSpaces(*one, first, *managed), "one display");
}
