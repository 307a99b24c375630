// WallpaperManager: the picture setters and readers.
#include "deskward/wallpaper_manager.hpp"

#include <utility>

#include "deskward/plist_values.hpp"
#include "deskward/system_paths.hpp"
#include "platform/files/files.hpp"
#include "platform/machine/desktop_image.hpp"

namespace deskward {

namespace pl = plat::plist;
namespace files = plat::files;

namespace {

// dictionary[key] as a dictionary, or `fallback`.
pl::Dictionary dictionaryOr(const pl::Dictionary& dictionary, std::string_view key,
                            pl::Dictionary fallback = {}) {
    // Returns a copy; a missing key or a non-dictionary value gives the fallback.
    const pl::Dictionary* found = dictionaryAt(dictionary, key);
    return found ? *found : std::move(fallback);
}

// The container under `key` (a new one when absent) with its "Desktop"
// replaced.
void setDesktop(pl::Dictionary& parent, const std::string& key, pl::Dictionary entry) {
    // An absent or non-dictionary container starts from individualEntry(); other keys already in
    // the container, such as Idle, are kept.
    pl::Dictionary container = dictionaryOr(parent, key, individualEntry());
    container.set("Desktop", pl::Value(std::move(entry)));
    parent.set(key, pl::Value(std::move(container)));
}

const pl::Array* monitorsOf(const pl::Dictionary& tree) {
    const pl::Value* monitors = tree.find("monitors");
    return monitors ? monitors->asArray() : nullptr;
}

// A URL from text as the system takes it: nothing for an empty text or one
// whose path does not decode.
std::optional<Url> urlFromText(const std::string& text) {
    if (text.empty()) return std::nullopt;
    Url url = Url::parse(text);
    // A text that parses to neither a path nor a host counts as no URL.
    if (url.path.empty() && url.host.empty()) return std::nullopt;
    return url;
}

} // namespace

// ---- Common steps ---------------------------------------------------------------------------

plat::Result<void> WallpaperManager::checkPicture(const Url& imageURL) {
    // Links are followed here, so a link to an existing picture passes. A URL whose path cannot be
    // resolved under the machine root is reported as not found.
    const auto local = SystemPaths::localPath(urlPath(imageURL));
    if (!local || !files::exists(*local, files::Links::follow))
        return DeskwardError::fileNotFound(imageURL).toError();
    return {};
}

plat::Result<WallpaperManager::Index> WallpaperManager::readIndex() const {
    // Failing to find the path reports the fixed macOS index path; failing to read the file
    // reports the macOS form of the real path.
    auto path = SystemPaths::wallpaperIndexPath();
    if (!path)
        return DeskwardError::plistReadError(std::string(SystemPaths::kWallpaperIndexMacPath)).toError();
    auto dictionary = plistManager_->read(*path);
    if (!dictionary) return DeskwardError::plistReadError(plat::macPathOfRealPath(path->string())).toError();
    return Index{std::move(*path), std::move(*dictionary)};
}

plat::Result<WallpaperManager::ImageBlobs>
WallpaperManager::imageBlobs(const Url& imageURL, const WallpaperOptions& options) const {
    // Both blobs are built before the index is touched, and either failure ends the call with
    // nothing written.
    auto configuration = plistManager_->createWallpaperConfiguration(imageURL);
    if (!configuration) return configuration.error();
    auto optionData = plistManager_->createWallpaperOptions(options.style);
    if (!optionData) return optionData.error();
    return ImageBlobs{std::move(*configuration), std::move(*optionData)};
}

plat::Result<void> WallpaperManager::writeAndRestart(Index index) const {
    // The agent is restarted only after a successful write; a failed write returns without a
    // restart.
    if (auto written = plistManager_->write(std::move(index.dictionary), index.path); !written)
        return written;
    restartWallpaperAgent();
    return {};
}

void WallpaperManager::restartWallpaperAgent() const {
    // Qualified, because an unqualified call inside this member would find the member itself and
    // recurse.
    deskward::restartWallpaperAgent();
}

pl::Dictionary WallpaperManager::makeImageEntry(const plat::Bytes& configuration,
                                                const plat::Bytes& options) const {
    // Unlike an extension entry, this one has no Shuffle key, and its Provider is the fixed image
    // provider.
    pl::Dictionary choice{{"Configuration", pl::Value(configuration)},
                          {"Files", pl::Value(pl::Array{})},
                          {"Provider", pl::Value(kImageProvider)}};
    pl::Dictionary content{{"Choices", pl::Value(pl::Array{pl::Value(std::move(choice))})},
                           {"EncodedOptionValues", pl::Value(options)}};
    const pl::Date now = runtime_.now();
    return pl::Dictionary{
        {"Content", pl::Value(std::move(content))}, {"LastSet", pl::Value(now)}, {"LastUse", pl::Value(now)}};
}

// ---- Setters ------------------------------------------------------------------------------------

plat::Result<void> WallpaperManager::setWallpaper(const Url& imageURL, const std::optional<Screen>& screen,
                                                  WallpaperOptions options) const {
    // The picture is checked before the OS version decides the path, so a missing file fails on
    // both paths.
    if (auto found = checkPicture(imageURL); !found) return found;
    if (isSonomaOrLater()) return setWallpaperEverywhere(imageURL, options);
    return setLegacyDesktopImage(imageURL, screen);
}

plat::Result<void> WallpaperManager::setLegacyDesktopImage(const Url& imageURL,
                                                           const std::optional<Screen>& screen) const {
    const std::string url = imageURL.absoluteString();
    // With a screen, only its display is set. Otherwise each screen is set in turn; the first
    // failure stops the loop, and screens already set stay changed.
    if (screen) return plat::machine::setDesktopImage(screen->display(), url);
    for (const Screen& each : allScreens())
        if (auto set = plat::machine::setDesktopImage(each.display(), url); !set) return set;
    return {};
}

plat::Result<void> WallpaperManager::setWallpaperForSpaceID(const Url& imageURL, std::int64_t spaceID,
                                                            const std::optional<Screen>& screen,
                                                            WallpaperOptions options) const {
    if (auto found = checkPicture(imageURL); !found) return found;
    // An unknown space ID is an error, while a known space with an empty UUID falls back to
    // setting the wallpaper for the given screen or for all screens.
    const auto space = screensaverManager_.getSpaceByID(spaceID);
    if (!space) return DeskwardError::spaceNotFound().toError();
    if (space->uuid.empty()) return setWallpaper(imageURL, screen, options);
    return setWallpaperForSpace(imageURL, space->uuid, screen, options);
}

plat::Result<void> WallpaperManager::setWallpaperForSpace(const Url& imageURL, const std::string& spaceUUID,
                                                          const std::optional<Screen>& screen,
                                                          WallpaperOptions options) const {
    if (auto found = checkPicture(imageURL); !found) return found;
    if (spaceUUID.empty()) return DeskwardError::invalidConfiguration("Space UUID cannot be empty").toError();
    auto index = readIndex();
    if (!index) return index.error();
    auto blobs = imageBlobs(imageURL, options);
    if (!blobs) return blobs.error();

    // Spaces and the space are copied out, changed, and then stored back from the inside out, so a
    // missing level is created.
    pl::Dictionary spaces = dictionaryOr(index->dictionary, "Spaces");
    pl::Dictionary space = dictionaryOr(spaces, spaceUUID);
    std::optional<std::string> displayUUID;
    // The per-display slot is used only when the screen can be identified and a display UUID is
    // found; otherwise the space's Default is written.
    if (screen && ScreenIdentifier::from(*screen)) displayUUID = screensaverManager_.getDisplayUUID(*screen);
    if (displayUUID) {
        pl::Dictionary displays = ScreensaverManager::uuidEntries(dictionaryOr(space, "Displays"));
        setDesktop(displays, *displayUUID, makeImageEntry(blobs->configuration, blobs->options));
        space.set("Displays", pl::Value(std::move(displays)));
    } else {
        setDesktop(space, "Default", makeImageEntry(blobs->configuration, blobs->options));
    }
    spaces.set(spaceUUID, pl::Value(std::move(space)));
    index->dictionary.set("Spaces", pl::Value(std::move(spaces)));
    return writeAndRestart(std::move(*index));
}

plat::Result<void> WallpaperManager::setWallpaperEverywhere(const Url& imageURL,
                                                            WallpaperOptions options) const {
    // Repeated here because this method can be called on its own; each display call below checks
    // the picture again.
    if (auto found = checkPicture(imageURL); !found) return found;
    // Before macOS 14 every screen through the workspace, as setWallpaper
    // does without a screen; taken directly so the two never call each other.
    if (!isSonomaOrLater()) return setLegacyDesktopImage(imageURL, std::nullopt);
    // Without monitors there is nothing to set (setWallpaper would only hand
    // back here).
    std::vector<std::int64_t> numbers;
    // Only monitors with an integer display_number count; a real or boolean value there skips the
    // monitor.
    const pl::Dictionary tree = screensaverManager_.getNativeSpaceTree();
    if (const pl::Array* monitors = monitorsOf(tree))
        for (const pl::Value& monitor : *monitors)
            if (const pl::Value* number = monitor.find("display_number"))
                if (const auto n = number->asInt64()) numbers.push_back(*n);
    if (numbers.empty()) return DeskwardError::invalidConfiguration("No displays found").toError();
    // Each display is a full read, write and restart. The loop stops at the first failure, and
    // displays already done stay changed.
    for (std::int64_t number : numbers)
        if (auto set = setWallpaperForDisplay(imageURL, number, options); !set) return set;
    return {};
}

plat::Result<void> WallpaperManager::setWallpaperForDisplay(const Url& imageURL, std::int64_t displayNumber,
                                                            WallpaperOptions options) const {
    if (auto found = checkPicture(imageURL); !found) return found;
    auto index = readIndex();
    if (!index) return index.error();
    auto blobs = imageBlobs(imageURL, options);
    if (!blobs) return blobs.error();

    // Finds the monitor whose display_number equals the request. A missing monitor or one without
    // a string UUID gives displayNotFound before anything is written.
    const pl::Dictionary tree = screensaverManager_.getNativeSpaceTree();
    const pl::Value* monitor = nullptr;
    if (const pl::Array* monitors = monitorsOf(tree))
        for (const pl::Value& each : *monitors)
            if (const pl::Value* number = each.find("display_number");
                number && number->asInt64() == displayNumber) {
                monitor = &each;
                break;
            }
    const pl::Value* uuidValue = monitor ? monitor->find("uuid") : nullptr;
    if (!uuidValue || !uuidValue->asString()) return DeskwardError::displayNotFound(displayNumber).toError();
    const std::string displayUUID = *uuidValue->asString();
    // Each place gets its own newly built entry from the same blobs, with a fresh timestamp for
    // each call.
    const auto entry = [&] { return makeImageEntry(blobs->configuration, blobs->options); };

    // Writes the top-level Displays entry first. Then, for each of the monitor's spaces, both its
    // Default and its Displays entry for this display are written.
    pl::Dictionary displays = dictionaryOr(index->dictionary, "Displays");
    setDesktop(displays, displayUUID, entry());
    index->dictionary.set("Displays", pl::Value(std::move(displays)));

    const pl::Value* monitorSpaces = monitor->find("spaces");
    if (monitorSpaces && monitorSpaces->asArray()) {
        pl::Dictionary spaces = dictionaryOr(index->dictionary, "Spaces");
        for (const pl::Value& element : *monitorSpaces->asArray()) {
            const pl::Value* uuid = element.find("uuid");
            // Space elements without a string UUID are skipped silently.
            if (!uuid || !uuid->asString()) continue;
            const std::string& spaceUUID = *uuid->asString();
            pl::Dictionary space = dictionaryOr(spaces, spaceUUID);
            setDesktop(space, "Default", entry());
            pl::Dictionary spaceDisplays = ScreensaverManager::uuidEntries(dictionaryOr(space, "Displays"));
            setDesktop(spaceDisplays, displayUUID, entry());
            space.set("Displays", pl::Value(std::move(spaceDisplays)));
            spaces.set(spaceUUID, pl::Value(std::move(space)));
        }
        index->dictionary.set("Spaces", pl::Value(std::move(spaces)));
    }
    return writeAndRestart(std::move(*index));
}

plat::Result<void> WallpaperManager::setWallpaperForDisplaySpace(const Url& imageURL,
                                                                 std::int64_t displayNumber,
                                                                 std::int64_t spaceNumber,
                                                                 WallpaperOptions options) const {
    if (auto found = checkPicture(imageURL); !found) return found;
    // No screen is passed on, so the picture goes into that space's Default container rather than
    // a per-display one.
    const auto spaceUUID = screensaverManager_.getSpaceUUID(displayNumber, spaceNumber);
    if (!spaceUUID) return DeskwardError::spaceNotFound().toError();
    return setWallpaperForSpace(imageURL, *spaceUUID, std::nullopt, options);
}

// ---- Readers ----------------------------------------------------------------------------------------

std::optional<WallpaperInfo>
WallpaperManager::getCurrentWallpaper(const std::optional<Screen>& screen) const {
    // Before macOS 14 the picture comes from the workspace, not from the index.
    if (!isSonomaOrLater()) return legacyCurrentWallpaper(screen);
    const pl::Dictionary tree = screensaverManager_.getNativeSpaceTree();
    const pl::Array* monitors = monitorsOf(tree);
    if (!monitors) return std::nullopt;

    // When the screen gives an identifier but no display UUID is found, the check below skips
    // every monitor, so the result is nothing.
    std::optional<DisplayRef> display;
    if (screen)
        if (const auto id = ScreenIdentifier::from(*screen))
            display = DisplayRef{id->displayID, screensaverManager_.getDisplayUUID(*screen)};
    for (const pl::Value& monitor : *monitors) {
        if (display) {
            const pl::Value* uuid = monitor.find("uuid");
            if (!display->uuid || !uuid || !uuid->asString() || *uuid->asString() != *display->uuid) continue;
        }
        const pl::Value* spaces = monitor.find("spaces");
        if (!spaces || !spaces->asArray()) continue;
        for (const pl::Value& space : *spaces->asArray()) {
            const pl::Value* current = space.find("is_current");
            const pl::Value* uuid = space.find("uuid");
            // is_current must be a boolean true; a number or string there does not count.
            if (!current || current->asBool() != true || !uuid || !uuid->asString()) continue;
            // A current space whose index entry has no readable picture is passed over, and the
            // search goes on to later spaces and monitors.
            if (auto info = wallpaperInfo(*uuid->asString(), display)) return info;
        }
    }
    return std::nullopt;
}

namespace {

// The picture of a slot value ("Content" with its first choice's
// configuration and the options' style).
struct PictureReader {
    // Held by reference, so the reader must not outlive the manager it reads with.
    const PlistManager& plistManager;

    std::optional<WallpaperInfo> read(const pl::Dictionary* slot) const {
        // dictionaryAt is used on pointers that may be null, so a missing slot gives nothing here.
        const pl::Dictionary* content = dictionaryAt(slot, "Content");
        if (!content) return std::nullopt;
        const pl::Value* choices = content->find("Choices");
        if (!choices || !choices->asArray() || choices->asArray()->empty()) return std::nullopt;
        const pl::Value* configuration = choices->asArray()->front().find("Configuration");
        if (!configuration || !configuration->asData()) return std::nullopt;
        auto path = plistManager.decodeWallpaperConfiguration(*configuration->asData());
        // A decode failure and a configuration with no path both give nothing.
        if (!path || !*path) return std::nullopt;
        auto url = urlFromText(**path);
        if (!url) return std::nullopt;
        // The screen is left empty here; wallpaperInfo fills it in when a display is known.
        return WallpaperInfo{std::move(*url), style(*content), std::nullopt, std::nullopt};
    }

    WallpaperStyle style(const pl::Dictionary& content) const {
        const pl::Value* encoded = content.find("EncodedOptionValues");
        // Any missing or unreadable step gives fill rather than failing the read.
        if (!encoded || !encoded->asData()) return WallpaperStyle::fill;
        auto options = plistManager.readBinaryPlist(*encoded->asData());
        if (!options) return WallpaperStyle::fill;
        const pl::Dictionary* step = dictionaryAt(*options, "values");
        // Walks values.style.picker._0. A missing level makes step null, and the remaining lookups
        // stay null.
        for (std::string_view key : {"style", "picker", "_0"})
            step = dictionaryAt(step, key);
        const pl::Value* id = step ? step->find("id") : nullptr;
        if (!id || !id->asString()) return WallpaperStyle::fill;
        // An unknown style id also gives fill.
        return wallpaperStyleFromRawValue(*id->asString()).value_or(WallpaperStyle::fill);
    }
};

} // namespace

std::optional<WallpaperInfo> WallpaperManager::wallpaperInfo(const std::string& spaceUUID,
                                                             const std::optional<DisplayRef>& display) const {
    auto index = readIndex();
    if (!index) return std::nullopt;
    const pl::Dictionary* spaces = dictionaryAt(index->dictionary, "Spaces");
    const pl::Dictionary* entry = dictionaryAt(spaces, spaceUUID);
    // When the space's own UUID has no entry, the entry under the empty key is used instead; for
    // an empty UUID that lookup has already been made.
    if (!entry && !spaceUUID.empty()) entry = dictionaryAt(spaces, "");
    if (!entry) return std::nullopt;

    const PictureReader reader{*plistManager_};
    // The space's Default desktop comes first; the per-display desktop is read only when Default
    // gives nothing and a display UUID is known.
    auto info = reader.read(dictionaryAt(dictionaryAt(*entry, "Default"), "Desktop"));
    if (!info && display && display->uuid)
        info = reader.read(
            dictionaryAt(dictionaryAt(dictionaryAt(*entry, "Displays"), *display->uuid), "Desktop"));
    // The screen is set from the display ID only when a display was given, even if the picture
    // came from Default.
    if (info && display) info->screen = ScreenIdentifier{display->displayID};
    return info;
}

std::optional<WallpaperInfo>
WallpaperManager::legacyCurrentWallpaper(const std::optional<Screen>& screen) const {
    // Without a screen there is no display to ask, so nothing is returned.
    if (!screen) return std::nullopt;
    auto image = plat::machine::desktopImage(screen->display());
    // A failed query and a display with no image both give nothing.
    if (!image || !*image) return std::nullopt;
    auto url = urlFromText((*image)->url);
    if (!url) return std::nullopt;
    // The workspace gives no style, so fill is always reported here.
    return WallpaperInfo{std::move(*url), WallpaperStyle::fill, std::nullopt, std::nullopt};
}

} // namespace deskward
