/*
 * Turns one display's current wallpaper choice into a staged record. resolveDisplayBackground
 * takes the Tahoe road first, then the dynamic road, and sends everything else, including an
 * absent choice, down the common road. Each road first offers the reuse candidate when the display
 * is a reuse display and its staged file still resolves, and otherwise copies a fresh file through
 * stageAsset. The helpers compare places after resolving links, sniff image headers and decode
 * staged stills.
 */
#include "host-tool/staging/display_resolver.hpp"

#include <string>
#include <utility>

#include "host-tool/staging/aerial_videos.hpp"
#include "host-tool/staging/dynamic_desktops.hpp"
#include "host-tool/staging/staging_errors.hpp"
#include "host-tool/staging/staging_paths.hpp"
#include "host-tool/staging/tahoe_videos.hpp"
#include "host-tool/staging/wallpaper_asset_staging.hpp"
#include "host-tool/staging/wallpaper_store_walk.hpp"
#include "platform/core/error.hpp"
#include "platform/graphics/image_probe.hpp"
#include "platform/graphics/image_source.hpp"

namespace cantovela::staging {

namespace {

namespace pl = plat::plist;
using Kind = WallpaperBackground::Kind;
using Resolved = plat::Result<std::optional<WallpaperBackground>>;

// The candidate's staged file is still a regular file in the directory.
bool stillThere(const WallpaperBackground& candidate, const Url& directory) {
    // resolvedURL fails when the staged file is gone or is not a regular file in the directory, so
    // such a record is not reused.
    return candidate.resolvedURL(directory).has_value();
}

// Both URLs name one place once their links are resolved.
bool sameResolvedPlace(const Url& a, const Url& b) {
    const auto ra = resolvingSymlinks(a);
    const auto rb = resolvingSymlinks(b);
    // A failure to resolve either URL counts as a mismatch, so an unreachable file never matches.
    return ra && rb && *ra == *rb;
}

// The file URL names a file whose header is that of an image we decode.
bool opensAsImage(const Url& url) {
    if (!url.isFile()) return false;
    auto place = resolvedPlaceOf(url);
    return place && plat::looksLikeImageFile(place->realPath);
}

// NSFileReadCorruptFileError without user info.
plat::Error corruptFileError() {
    return plat::Error(std::string(plat::kCocoaErrorDomain), plat::cocoa::kFileReadCorruptFile,
                       "The file couldn't be opened because it isn't in the correct format.");
}

// The staged still must decode: a thumbnail of at most 64 pixels made from
// the full image of index 0.
plat::Result<void> checkStillDecodes(const WallpaperBackground& staged, const Url& directory) {
    auto folder = placeOf(directory);
    // Every failure here, including an unreachable folder, is reported as the same corrupt-file
    // error (Cocoa 259).
    if (!folder) return corruptFileError();
    auto source = plat::ImageSource::createWithFile(folder->realPath / staged.file);
    if (!source) return corruptFileError();
    plat::ThumbnailOptions options;
    options.maxPixelSize = kTahoeStillCheckSide;
    if (!(*source)->createThumbnail(0, options)) return corruptFileError();
    return plat::success();
}

// ---- Tahoe ----------------------------------------------------------------------

Resolved resolveTahoe(const DisplayResolveInputs& in) {
    const pl::Dictionary& choice = *in.choice;

    // Only a staging run reuses Tahoe records; a preview stages again each time.
    if (in.reuse && in.stageMode && in.reuseCandidate) {
        const WallpaperBackground& candidate = *in.reuseCandidate;
        if (candidate.kind == Kind::video && stillThere(candidate, in.directory)) return candidate;
        // A still is kept only while no grant could bring the video.
        if (candidate.kind == Kind::image && !in.tahoeVideosFolder && stillThere(candidate, in.directory))
            return candidate;
    }

    auto dark = tahoeAppearanceIsDark(choice, in.optionValues, in.systemDark);
    // An unsupported appearance fails the display here, before any import or copy.
    if (!dark) return dark.error();

    if (in.stageMode) {
        // Import and copy are wrapped together so that a failure in either takes the same
        // fallback.
        auto staged = [&]() -> plat::Result<WallpaperBackground> {
            auto video = importTahoeVideo(choice, in.optionValues, in.home, in.systemDark, in.portrait,
                                          in.tahoeVideosFolder);
            if (!video) return video.error();
            return stageAsset(*video, Kind::video, in.scaling, in.directory);
        }();
        if (staged) {
            if (in.tahoeVideosFolder) stagingLogger().info(kTahoeImportedWithGrantLog);
            return *std::move(staged);
        }
        // A full disk would also fail copying the still, so that error is returned rather than
        // falling back.
        if (outOfSpaceError(staged.error())) return staged.error();
        stagingLogger().log(kTahoeImportFallbackLog, staged.error().description);
    }

    // Reached in a preview run or after a failed import; the still is chosen by the dark flag.
    auto still = stageAsset(tahoeStillURL(in.tahoeResources, *dark), Kind::image, in.scaling, in.directory);
    if (!still) return still.error();
    if (auto decodes = checkStillDecodes(*still, in.directory); !decodes) return decodes.error();
    return *std::move(still);
}

// ---- Dynamic desktops -------------------------------------------------------------

Resolved resolveDynamic(const DisplayResolveInputs& in) {
    // The style is read before reuse, so a bad style fails even when a reusable record exists.
    auto style = dynamicStyle(in.optionValues);
    if (!style) return style.error();

    // Comparing the optional to true rejects candidates whose dynamicAppearance is absent or
    // false.
    if (in.reuse && in.reuseCandidate && in.reuseCandidate->dynamicAppearance == true &&
        stillThere(*in.reuseCandidate, in.directory)) {
        WallpaperBackground kept = *in.reuseCandidate;
        // The file is kept, but the appearance takes the current style, which may have changed
        // since.
        kept.appearance = *style;
        return kept;
    }

    auto picture = resolveDynamicDesktop(*in.choice, in.home,
                                         Url::fromFileSystemPath(std::string(kDesktopPicturesPath), true));
    if (!picture) return picture.error();
    auto staged = stageAsset(*picture, Kind::image, in.scaling, in.directory);
    if (!staged) return staged.error();
    staged->dynamicAppearance = true;
    staged->appearance = *style;
    return *std::move(staged);
}

// ---- Everything else --------------------------------------------------------------

Resolved resolveCommon(const DisplayResolveInputs& in) {
    // This road reuses a candidate of any kind as long as its file survives.
    if (in.reuse && in.reuseCandidate && stillThere(*in.reuseCandidate, in.directory))
        return *in.reuseCandidate;

    // The picture the screen shows, when it may stand for the choice. The
    // default desktop picture stands only for the default provider's choice.
    std::optional<Url> workspacePicture;
    // Reuse displays never consult the workspace picture.
    if (!in.reuse && in.workspaceURL) {
        const bool placeholder =
            sameResolvedPlace(*in.workspaceURL, Url::fromFileSystemPath(std::string(kDefaultDesktopPath))) &&
            !hasProvider(in.choice, provider::kDefault);
        if (!placeholder && opensAsImage(*in.workspaceURL)) workspacePicture = in.workspaceURL;
    }

    // An unimportable provider is still staged when the screen shows a usable picture; otherwise
    // the display yields nothing and the stager falls back.
    if (!isImportableProvider(orNull(in.choice)) && !workspacePicture) return std::nullopt;

    const std::optional<Url> choicePicture = in.choice ? choiceFileURL(*in.choice) : std::nullopt;
    const std::optional<Url> preferred = workspacePicture ? workspacePicture : choicePicture;

    std::optional<Url> aerial;
    if (hasProvider(in.choice, provider::kDefault) || hasProvider(in.choice, provider::kAerials))
        aerial = resolveAerialVideo(*in.choice, in.home, in.aerialEntries);

    // The video applies unless the screen shows a picture that is neither the
    // choice's own nor a still of the video.
    std::optional<Url> video;
    if (aerial) {
        const bool choicesOwn =
            workspacePicture && choicePicture && sameResolvedPlace(*workspacePicture, *choicePicture);
        const bool stillOfAerial =
            workspacePicture && workspacePicture->lastPathComponent().find(
                                    aerial->deletingPathExtension().lastPathComponent()) != std::string::npos;
        if (!workspacePicture || choicesOwn || stillOfAerial) video = aerial;
    }

    if (video) {
        // A video that is not a file URL yields nothing rather than an error.
        if (!video->isFile()) return std::nullopt;
        auto staged = stageAsset(*video, Kind::video, in.scaling, in.directory);
        if (!staged) return staged.error();
        return *std::move(staged);
    }
    // The image must be a file URL whose header sniffs as an image, else nothing is staged.
    if (!preferred || !preferred->isFile() || !opensAsImage(*preferred)) return std::nullopt;
    auto staged = stageAsset(*preferred, Kind::image, in.scaling, in.directory);
    if (!staged) return staged.error();
    return *std::move(staged);
}

} // namespace

plat::Result<std::optional<WallpaperBackground>>
resolveDisplayBackground(const DisplayResolveInputs& inputs) {
    // A choice that names the Tahoe provider takes the Tahoe road even if it also names the
    // dynamic one.
    if (hasProvider(inputs.choice, provider::kTahoe)) return resolveTahoe(inputs);
    if (hasProvider(inputs.choice, provider::kDynamic)) return resolveDynamic(inputs);
    return resolveCommon(inputs);
}

} // namespace cantovela::staging
