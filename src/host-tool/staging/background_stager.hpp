#pragma once
// The background stager: every screen's current system wallpaper choice
// becomes a staged copy in the staging folder, and one manifest lists each
// display's background and the displays that could not be staged, with the
// reason. It never changes the system's selection.
//
// The outside world comes through the platform: the screens and their
// desktop image URL and options (plat::machine), the interface style (the
// global preferences), the home folder and the wall clock (injectable).
// Every URL of the machine's own (the staging folders, the store's and the
// screens' files) names a place on the simulated Mac as placeOf reads it (a
// real path under the machine root, else a macOS path), with its links
// resolved inside the machine in every step alike; nothing is created,
// written or removed outside the root for them. The store snapshot and the
// manifest target come from the command line: paths of this machine
// (commandLinePath).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/background/wallpaper_background.hpp"
#include "host-tool/staging/cached_image_render.hpp"
#include "platform/core/clock.hpp"
#include "platform/core/result.hpp"
#include "platform/machine/url.hpp"

namespace cantovela::staging {

using background::WallpaperBackground;
using background::WallpaperBackgroundManifest;
using plat::machine::Url;

// The store snapshot is read with at most this many bytes and this nesting.
inline constexpr std::size_t kMaxStoreSnapshotBytes = std::size_t{32} << 20;
inline constexpr std::size_t kMaxStoreSnapshotDepth = 128;

// The sibling folder of the staging folder that a preview fills.
inline constexpr std::string_view kPreviewFolderName = "wallpaper-preview";
// The main application's file in the staging folder, kept by the prune.
inline constexpr std::string_view kPreferencesFileName = "preferences.json";

// Everything one staging call takes.
struct StagingOptions {
    // The store snapshot (a property list, any format); a command-line path.
    Url storeURL;
    // The folder that receives the staged files and, by default, the
    // manifest; created (0700) when missing.
    Url directory;
    // Displays whose earlier staged background may be kept.
    std::set<std::string> reuseDisplays;
    // After writing, remove every file of directory the manifest does not
    // name (only when manifestURL is absent). directory is then never reached
    // through a link at the folder itself: such a link fails the call.
    bool prune = false;
    // Test that each display's provider is one that can be staged, and check
    // a display not in reuse against the linked choice and the picture the
    // screen shows. Off: neither; a reuse display takes its previous entry.
    bool checksProviders = true;
    // Never ask the workspace for a screen's desktop image URL.
    bool ignoresWorkspaceURL = false;
    // A staging run (imports Tahoe videos, lists Tahoe stills) rather than a
    // preview.
    bool stageMode = true;
    // A folder with an earlier staging whose files a preview may reuse.
    std::optional<Url> liveDirectory;
    // A failing display is listed instead of failing the whole call.
    bool continueOnDisplayError = true;
    // Where the manifest goes, a command-line path; directory's
    // "manifest.json" when absent.
    std::optional<Url> manifestURL;
    // Write the manifest even without manifestURL.
    bool writesManifest = true;
    // Only these displays are staged and counted.
    std::optional<std::set<std::string>> displayFilter;
    // For a picture that cannot be reached, try the agent's cached render.
    bool imageFallback = true;
    // The cached render lookup of the granted cache folder; empty without a
    // grant.
    CachedRenderLookup cachedRender;
    // The granted Tahoe videos folder.
    std::optional<Url> tahoeVideosFolder;
    // The wall clock the revision is taken from; the system's when null.
    const plat::Clock* clock = nullptr;
};

// A comma-separated list of display keys as a set, empty pieces dropped.
std::set<std::string> displayKeyList(std::string_view text);

// The preview's folder beside the staging folder: its parent plus
// "wallpaper-preview", as a folder's URL.
Url previewDirectory(const Url& backgroundDirectory);

// "--stage-background STORE REUSE MANIFEST": backgroundDirectory is the
// container's "wallpaper-background"; cacheFolder and videosFolder the
// granted folders (nothing without a grant).
StagingOptions stagingOptionsForStage(std::string_view store, std::string_view reuse,
                                      std::string_view manifest, const Url& backgroundDirectory,
                                      const std::optional<Url>& cacheFolder,
                                      const std::optional<Url>& videosFolder);

// "--prepare-preview-background STORE REUSE DISPLAY": stages the one display
// into the preview folder, reusing the live staging of backgroundDirectory.
StagingOptions stagingOptionsForPreview(std::string_view store, std::string_view reuse,
                                        std::string_view display, const Url& backgroundDirectory,
                                        const std::optional<Url>& cacheFolder);

// The staged names of one entry: its file, then its poster when present.
std::vector<std::string> manifestFileNames(const WallpaperBackground& entry);
// The staged names of every entry, in display order.
std::vector<std::string> referencedFileNames(const std::map<std::string, WallpaperBackground>& displays);

// Stages every screen and writes the manifest; returns the manifest written
// (or, with writesManifest off and no manifestURL, only built). Fails with
// the snapshot's read or parse error, the folder's creation error, a
// display's error (continueOnDisplayError off), code 2 for an unsettled
// picture (continueOnDisplayError off), code 1 when the displays accounted
// for are none or not every one, or the manifest's encoding or write error.
// Only the prune removes files; a run without it leaves every file in place.
plat::Result<WallpaperBackgroundManifest> stageSystemBackgrounds(const StagingOptions& options);

} // namespace cantovela::staging
