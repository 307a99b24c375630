/*
 * Carries out a stage or preview background command. It checks the background container and loads
 * the libraries the stager needs. It then runs the stager inside the wallpaper cache folder grant
 * and, for a stage only, the videos folder grant. A failure in any step becomes text on standard
 * error and exit status 1; success returns 0.
 */
#include "host-tool/commands/staging_commands.hpp"

#include <cstdio>

#include "common/background/wallpaper_background.hpp"
#include "host-tool/commands/answers.hpp"
#include "host-tool/staging/staging_errors.hpp"
#include "platform/lazy/lazy.hpp"

namespace cantovela::host_tool {

plat::Result<staging::WallpaperBackgroundManifest>
stageBackground(const StagingCommand& command, const staging::Url& backgroundDirectory,
                const std::optional<staging::Url>& cacheFolder,
                const std::optional<staging::Url>& videosFolder) {
    // A preview gets its options without the videos folder; the target is a manifest for a stage
    // and a display for a preview.
    const staging::StagingOptions options =
        command.stage ? staging::stagingOptionsForStage(command.store, command.reuse, command.target,
                                                        backgroundDirectory, cacheFolder, videosFolder)
                      : staging::stagingOptionsForPreview(command.store, command.reuse, command.target,
                                                          backgroundDirectory, cacheFolder);
    return staging::stageSystemBackgrounds(options);
}

plat::Result<staging::WallpaperBackgroundManifest> runStaging(const StagingCommand& command,
                                                              const staging::Url& backgroundDirectory) {
    // Staging decodes pictures and videos, draws, and names and compares
    // files by digests and Unicode text: a library it cannot load fails the
    // command before anything is written.
    using plat::lazy::Library;
    // All six libraries are loaded in one call; its error is returned unchanged, and no grant is
    // requested.
    if (auto loaded = plat::lazy::load(
            {Library::icu, Library::crypto, Library::glib, Library::graphics, Library::images, Library::media});
        !loaded)
        return loaded.error();
    // Grants nest with the cache outer and the videos inner, so the stager runs while both are
    // held, and its result passes back out through both.
    return staging::withWallpaperFolderAccess(
        staging::WallpaperFolderKind::wallpaperCache, [&](const std::optional<staging::Url>& cacheFolder) {
            return withOptionalVideoAccess(
                command.stage, [&](const std::optional<staging::Url>& videosFolder) {
                    return stageBackground(command, backgroundDirectory, cacheFolder, videosFolder);
                });
        });
}

std::string stagingFailureText(const plat::Error& error) {
    // The diagnostic line comes first, or nothing when diagnosticLine gives none; e.g. domain X
    // with code 4 reads "Cannot prepare original background (X, code 4); …".
    std::string text = diagnosticLine(error, phase::prepareBackground).value_or(std::string());
    text += "Cannot prepare original background (";
    text += error.domain;
    text += ", code ";
    text += std::to_string(error.code);
    text += "); wallpaper selection was not changed.\n";
    // Only errors of the staging domain add their description on a second line; other domains show
    // only domain and code.
    if (error.domain == staging::kBackgroundErrorDomain) {
        text += error.description;
        text += '\n';
    }
    return text;
}

int runStagingCommand(const StagingCommand& command) {
    // No container directory: the message and exit 1 come before any library loads or grants.
    const std::optional<staging::Url> directory = background::WallpaperBackground::directory();
    if (!directory) {
        printErrorLine(kContainerUnavailableMessage);
        exitProcess(1);
    }
    // The manifest is not used here; success only returns 0.
    auto staged = runStaging(command, *directory);
    if (!staged) {
        const std::string text = stagingFailureText(staged.error());
        std::fwrite(text.data(), 1, text.size(), stderr);
        exitProcess(1);
    }
    return 0;
}

} // namespace cantovela::host_tool
