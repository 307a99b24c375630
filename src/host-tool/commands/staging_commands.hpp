#pragma once
// "--stage-background STORE REUSE MANIFEST" and
// "--prepare-preview-background STORE REUSE DISPLAY": the container check,
// the folder grants around the stager, and the failure lines.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "host-tool/staging/background_stager.hpp"
#include "host-tool/staging/wallpaper_folder_access.hpp"
#include "platform/core/error.hpp"
#include "platform/core/result.hpp"

namespace cantovela::host_tool {

inline constexpr std::string_view kContainerUnavailableMessage =
    "Wallpaper background container unavailable.";

// The arguments of a stage (MANIFEST as target) or preview (DISPLAY as
// target) command.
struct StagingCommand {
    bool stage = true;
    std::string store;
    std::string reuse;
    std::string target;
};

// The stager with the command's inputs: the stage or preview table of
// options, the granted cache folder's render lookup and, for a stage, the
// granted Tahoe videos folder.
plat::Result<staging::WallpaperBackgroundManifest>
stageBackground(const StagingCommand& command, const staging::Url& backgroundDirectory,
                const std::optional<staging::Url>& cacheFolder,
                const std::optional<staging::Url>& videosFolder);

// For a stage, runs body inside the Tahoe videos folder grant with its
// folder (or nothing without a grant); for a preview, runs body with no
// folder without looking at that grant.
template <class Body>
auto withOptionalVideoAccess(bool stage, Body&& body)
    -> std::invoke_result_t<Body&, const std::optional<staging::Url>&> {
    if (stage)
        return staging::withWallpaperFolderAccess(staging::WallpaperFolderKind::tahoeVideos,
                                                  std::forward<Body>(body));
    const std::optional<staging::Url> none;
    return std::forward<Body>(body)(none);
}

// The wallpaper cache grant, then the optional videos grant, then the stager.
plat::Result<staging::WallpaperBackgroundManifest> runStaging(const StagingCommand& command,
                                                              const staging::Url& backgroundDirectory);

// What a failed staging writes on standard error: the diagnostic line
// (phase "prepare_background"), "Cannot prepare original background
// (<domain>, code <code>); wallpaper selection was not changed." and, for
// an error of the staging's own domain, its description on a second line.
std::string stagingFailureText(const plat::Error& error);

// The whole command: 0 on success; on failure writes its lines and exits
// with status 1.
int runStagingCommand(const StagingCommand& command);

} // namespace cantovela::host_tool
