#pragma once
// The display resolver: one display's current system wallpaper choice becomes
// one staged background record, nothing (the stager falls back on its own),
// or an error. It dispatches on the choice's provider: the Tahoe video
// wallpaper, dynamic desktops, and one common road for the default picture,
// aerial videos, plain pictures and every other provider whose picture the
// screen shows. Files are copied only through stageAsset; nothing is kept
// between calls.
//
// URLs from the store, the workspace and the catalogues name macOS paths
// (staging_paths.hpp); the staging folder is a real folder, as stageAsset
// and WallpaperBackground::resolvedURL take it.

#include <optional>
#include <string_view>
#include <vector>

#include "common/background/wallpaper_background.hpp"
#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"
#include "platform/machine/url.hpp"
#include "platform/plist/value.hpp"

namespace cantovela::staging {

using background::WallpaperBackground;
using plat::machine::Url;

// The info line of a Tahoe video imported while a videos-folder grant is held.
inline constexpr std::string_view kTahoeImportedWithGrantLog =
    "Imported Tahoe video using saved folder access";
// The default-level line of a Tahoe import that fell back to the still.
inline constexpr std::string_view kTahoeImportFallbackLog =
    "Tahoe video import failed; using the system static image: %{public}s";

// Largest side, in pixels, of the decode that checks a staged Tahoe still.
inline constexpr int kTahoeStillCheckSide = 64;

// What the resolver gets for one display.
struct DisplayResolveInputs {
    // The display's current choice: the first element of its "Choices".
    std::optional<plat::plist::Dictionary> choice;
    // The desktop image URL the workspace reports for the display's screen;
    // absent where the stager does not want it used.
    std::optional<Url> workspaceURL;
    // The record offered for reuse (the previous staging, or the live one
    // copied in for a preview).
    std::optional<WallpaperBackground> reuseCandidate;
    // The display is one of the stager's reuse displays.
    bool reuse = false;
    WallpaperBackground::Scaling scaling = WallpaperBackground::Scaling::fill;
    // The staging folder (a real folder).
    Url directory;
    // The user's home folder.
    Url home;
    // The aerial catalogues to try, in order.
    std::vector<Url> aerialEntries;
    // The display's "EncodedOptionValues".
    std::optional<plat::Bytes> optionValues;
    // The system interface style is dark.
    bool systemDark = false;
    // The screen is taller than wide.
    bool portrait = false;
    // A staging run (true) or a preview run (false); only a staging run
    // imports Tahoe videos.
    bool stageMode = true;
    // The Tahoe videos folder opened through the user's grant; absent
    // without a grant.
    std::optional<Url> tahoeVideosFolder;
    // The folder of the Tahoe stills (kTahoeResourcesPath's file URL).
    Url tahoeResources;
};

// The staged record for the display, nothing when there is nothing to stage,
// or the error of the step that failed:
// - Tahoe choice: a reusable staged video (or, without a videos-folder
//   grant, a reusable still) is returned; an unsupported configuration or
//   appearance fails with code 3; a staging run imports and stages the
//   video, and any failure of that but a full disk (raised unchanged) falls
//   back to the light or dark still, logged once. The staged still must
//   decode to a 64-pixel thumbnail, else Cocoa 259.
// - Dynamic choice: the style (code 3); a reusable staged HEIC with only its
//   appearance replaced; else the vetted HEIC (codes 3, 4) staged with
//   dynamicAppearance and the style.
// - Anything else: a reusable record; else the aerial or default video when
//   it applies, else the picture the screen shows or the choice names;
//   nothing when none is usable. Only staging errors are raised.
plat::Result<std::optional<WallpaperBackground>> resolveDisplayBackground(const DisplayResolveInputs& inputs);

} // namespace cantovela::staging
