// WallpaperManager: wallpaper extensions as providers of the desktop and
// the screen saver.
#include <utility>

#include "common/wallpaper_option_values.hpp"
#include "deskward/wallpaper_manager.hpp"

namespace deskward {

namespace pl = plat::plist;
namespace options = cantovela::wallpaper_options;

namespace {

constexpr std::string_view kDesktopSlot = "Desktop";
constexpr std::string_view kIdleSlot = "Idle";

// Desktop-only writes just the Desktop slot, screensaver-only writes just Idle, and any other slot
// value writes both.
bool writesDesktop(WallpaperExtensionSlot slot) {
    return slot != WallpaperExtensionSlot::screensaver;
}
bool writesIdle(WallpaperExtensionSlot slot) {
    return slot != WallpaperExtensionSlot::desktop;
}

// A dictionary's slot value as an entry to ask for its provider.
const pl::Value* slotOf(const pl::Value* container, std::string_view slot) {
    // A null container gives null, so lookups chained through slotOf and providerOf stay
    // null-safe.
    return container ? container->find(slot) : nullptr;
}

} // namespace

// Follows Content, then Choices, then the first choice's Provider. A missing step, a wrong type or
// an empty Choices array gives nothing, and later choices are never looked at.
std::optional<std::string> WallpaperManager::providerOf(const pl::Value* entry) {
    const pl::Value* content = entry ? entry->find("Content") : nullptr;
    const pl::Value* choices = content ? content->find("Choices") : nullptr;
    if (!choices || !choices->asArray() || choices->asArray()->empty()) return std::nullopt;
    const pl::Value* provider = choices->asArray()->front().find("Provider");
    if (!provider || !provider->asString()) return std::nullopt;
    return *provider->asString();
}

pl::Dictionary WallpaperManager::defaultExtensionOptionValues() {
    // Prefers the shared crop-on-black values; only when those are unavailable does it build a
    // crop placement and an opaque black colour with empty bytes.
    if (auto values = options::cropOnBlackOptionValues()) return std::move(*values);
    return pl::Dictionary{{"placement", pl::Value(options::placementOption(options::kCropPlacement))},
                          {"color", pl::Value(options::colorOption(options::kOpaqueBlack, plat::Bytes{}))}};
}

plat::Result<pl::Dictionary>
WallpaperManager::makeExtensionEntry(const std::string& bundleID, const plat::Bytes& configuration,
                                     const std::optional<pl::Dictionary>& optionValues) const {
    // The option values are wrapped under "values" and encoded as a binary plist; no values gives
    // an empty dictionary, and an encoding failure returns before anything else is built.
    auto encoded = plistManager_->createBinaryPlist(
        pl::Dictionary{{"values", pl::Value(optionValues.value_or(pl::Dictionary{}))}});
    if (!encoded) return encoded.error();
    pl::Dictionary choice{{"Provider", pl::Value(bundleID)},
                          {"Configuration", pl::Value(configuration)},
                          {"Files", pl::Value(pl::Array{})}};
    // Unlike an image entry, this one carries a Shuffle key, stored as the literal string shown.
    pl::Dictionary content{{"Choices", pl::Value(pl::Array{pl::Value(std::move(choice))})},
                           {"EncodedOptionValues", pl::Value(std::move(*encoded))},
                           {"Shuffle", pl::Value("$null")}};
    // One timestamp is used for both LastSet and LastUse so the two always match.
    const pl::Date now = runtime_.now();
    return pl::Dictionary{
        {"Content", pl::Value(std::move(content))}, {"LastSet", pl::Value(now)}, {"LastUse", pl::Value(now)}};
}

pl::Dictionary WallpaperManager::makeIndividualEntry(const pl::Dictionary* existing,
                                                     const std::optional<pl::Dictionary>& desktop,
                                                     const std::optional<pl::Dictionary>& idle) {
    // Works on a copy; a missing or non-dictionary container starts empty.
    pl::Dictionary container = existing ? *existing : pl::Dictionary{};
    std::optional<pl::Value> linked;
    // A Linked entry is kept only when its provider is something other than "default"; either way
    // Linked is removed and Type becomes "individual".
    if (const pl::Value* value = container.find("Linked"); value && value->isDictionary()) {
        const auto provider = providerOf(value);
        if (provider && *provider != "default") linked = *value;
    }
    container.erase("Linked");
    container.set("Type", pl::Value("individual"));
    if (desktop) container.set(std::string(kDesktopSlot), pl::Value(*desktop));
    if (idle) container.set(std::string(kIdleSlot), pl::Value(*idle));
    // A slot that was not written is filled from the kept Linked entry, or else from the other
    // slot. With a new Desktop, no Idle and no usable Linked, Idle becomes a copy of the new
    // Desktop. Desktop is settled first, so Idle can copy it.
    if (!container.contains(kDesktopSlot)) {
        if (linked)
            container.set(std::string(kDesktopSlot), *linked);
        else if (const pl::Value* other = container.find(kIdleSlot))
            container.set(std::string(kDesktopSlot), pl::Value(*other));
    }
    if (!container.contains(kIdleSlot)) {
        if (linked)
            container.set(std::string(kIdleSlot), *linked);
        else if (const pl::Value* other = container.find(kDesktopSlot))
            container.set(std::string(kIdleSlot), pl::Value(*other));
    }
    return container;
}

pl::Dictionary WallpaperManager::placeExtensionEverywhere(pl::Dictionary index,
                                                          const std::optional<pl::Dictionary>& desktop,
                                                          const std::optional<pl::Dictionary>& idle) {
    // Both top-level containers are rewritten and created when absent; a non-dictionary value
    // there is replaced by a fresh container.
    for (std::string_view key : {"AllSpacesAndDisplays", "SystemDefault"}) {
        const pl::Value* former = index.find(key);
        pl::Dictionary container =
            makeIndividualEntry(former ? former->asDictionary() : nullptr, desktop, idle);
        index.set(std::string(key), pl::Value(std::move(container)));
    }
    // Only each space's Default container is rewritten; values that are not dictionaries are
    // skipped, and per-display entries inside a space are left as they are.
    if (pl::Value* spaces = index.find("Spaces"); spaces && spaces->asDictionary())
        for (auto& [uuid, value] : *spaces->asDictionary())
            if (pl::Dictionary* space = value.asDictionary()) {
                const pl::Value* former = space->find("Default");
                pl::Dictionary container =
                    makeIndividualEntry(former ? former->asDictionary() : nullptr, desktop, idle);
                space->set("Default", pl::Value(std::move(container)));
            }
    return index;
}

plat::Result<void> WallpaperManager::setWallpaperExtension(const std::string& bundleID,
                                                           const plat::Bytes& configuration,
                                                           WallpaperExtensionSlot slot,
                                                           const std::optional<pl::Dictionary>& optionValues,
                                                           bool skipRestart, std::stop_token stop) const {
    // Rejected before the index is read, so nothing is written for an empty identifier.
    if (bundleID.empty())
        return DeskwardError::invalidConfiguration("Extension bundle identifier cannot be empty").toError();
    auto index = readIndex();
    if (!index) return index.error();

    std::optional<pl::Dictionary> desktop;
    std::optional<pl::Dictionary> idle;
    // Only the desktop entry gets option values, either the caller's or the defaults; the idle
    // entry below always gets empty options.
    if (writesDesktop(slot)) {
        auto entry = makeExtensionEntry(bundleID, configuration,
                                        optionValues ? *optionValues : defaultExtensionOptionValues());
        if (!entry) return entry.error();
        desktop = std::move(*entry);
    }
    if (writesIdle(slot)) {
        auto entry = makeExtensionEntry(bundleID, configuration, pl::Dictionary{});
        if (!entry) return entry.error();
        idle = std::move(*entry);
    }
    // Both entries are built before any change, so a failed encode leaves the index file
    // untouched.
    index->dictionary = placeExtensionEverywhere(std::move(index->dictionary), desktop, idle);
    if (auto written = plistManager_->write(std::move(index->dictionary), index->path); !written)
        return written;
    // With skipRestart the call ends after the write and does not check that the change took
    // effect.
    if (skipRestart) return {};

    restartWallpaperAgent();
    // A failed wait, for example one cut short through the stop token, is returned as the error.
    if (auto settled = runtime_.settle(kExtensionSettle, std::move(stop)); !settled) return settled;
    // Rereads the index after the restart and compares only the slots that were written; for a
    // desktop-only write the Idle provider is never checked.
    const bool applied = (!writesDesktop(slot) || currentProvider(kDesktopSlot) == bundleID) &&
                         (!writesIdle(slot) || currentProvider(kIdleSlot) == bundleID);
    if (!applied)
        return DeskwardError::invalidConfiguration("Wallpaper extension '" + bundleID +
                                                   "' did not apply after WallpaperAgent restart")
            .toError();
    return {};
}

std::optional<std::string> WallpaperManager::currentProvider(std::string_view slot) const {
    auto index = readIndex();
    if (!index) return std::nullopt;
    const pl::Dictionary& root = index->dictionary;
    // Search order: AllSpacesAndDisplays, then each space's Default in dictionary order, and
    // SystemDefault last. The first provider found wins.
    if (auto provider = providerOf(slotOf(root.find("AllSpacesAndDisplays"), slot))) return provider;
    if (const pl::Value* spaces = root.find("Spaces"); spaces && spaces->asDictionary())
        for (const auto& [uuid, space] : *spaces->asDictionary())
            if (space.isDictionary())
                if (auto provider = providerOf(slotOf(space.find("Default"), slot))) return provider;
    return providerOf(slotOf(root.find("SystemDefault"), slot));
}

std::optional<std::string>
WallpaperManager::getCurrentWallpaperExtension(const std::optional<Screen>&) const {
    // The screen argument is ignored, so every screen gets the same answer.
    return currentProvider(kDesktopSlot);
}

std::optional<std::string>
WallpaperManager::getCurrentScreensaverExtension(const std::optional<Screen>&) const {
    return currentProvider(kIdleSlot);
}

} // namespace deskward
