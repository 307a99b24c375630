/*
 * Builds the background manifest for every screen, or for one filtered display in a preview. It
 * reads a bounded store snapshot and opens the staging folder. For each screen it then either
 * reuses an earlier entry, copies one from the live folder or calls resolveDisplayBackground, and
 * afterwards adds cached renders and video posters. The two option builders set up the stage and
 * preview modes that the loop branches on. Display failures either abort the run or go into sorted
 * lists; finally every screen must be accounted for, the manifest is written atomically, and a
 * preview folder is pruned to the files the manifest names.
 */
#include "host-tool/staging/background_stager.hpp"

#include <cmath>
#include <filesystem>
#include <system_error>
#include <utility>

#include "host-tool/staging/aerial_videos.hpp"
#include "host-tool/staging/display_resolver.hpp"
#include "host-tool/staging/source_identity.hpp"
#include "host-tool/staging/staging_errors.hpp"
#include "host-tool/staging/staging_paths.hpp"
#include "host-tool/staging/tahoe_videos.hpp"
#include "host-tool/staging/wallpaper_asset_staging.hpp"
#include "host-tool/staging/wallpaper_folder_access.hpp"
#include "host-tool/staging/wallpaper_store_walk.hpp"
#include "platform/core/error.hpp"
#include "platform/core/file_io.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/files/files.hpp"
#include "platform/files/listing.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"
#include "platform/preferences/preferences.hpp"

namespace cantovela::staging {

namespace fs = std::filesystem;
namespace pl = plat::plist;

namespace {

// %{public}s makes the error domain visible in the unified log, and the code is cast to long to
// match %ld.
constexpr std::string_view kUnavailableLog = "Native wallpaper background unavailable: %{public}s %ld";

// The real path of a place of the run, its links resolved inside the
// machine as every other step resolves them.
plat::Result<fs::path> realPathOf(const Url& url) {
    auto place = resolvedPlaceOf(url);
    // A place that cannot be resolved gives its error; at the live directory that error is ignored
    // and the run goes on without a live manifest.
    if (!place) return place.error();
    return std::move(place->realPath);
}

// Accepts null so lookups chain: dictionaryAt(dictionaryAt(&store, a), b) is null when either
// level is missing or is no dictionary.
const pl::Dictionary* dictionaryAt(const pl::Dictionary* d, std::string_view key) {
    if (!d) return nullptr;
    const pl::Value* v = d->find(key);
    return v ? v->asDictionary() : nullptr;
}

// Two macOS URLs naming one file once their links are resolved.
bool sameResolvedFile(const Url& a, const Url& b) {
    const auto ra = resolvingSymlinks(a);
    const auto rb = resolvingSymlinks(b);
    if (ra && rb) return *ra == *rb;
    // Standardized URLs are compared only when either side cannot be resolved, for example a
    // missing file, and then links are not looked through.
    return a.standardized() == b.standardized();
}

std::uint64_t revisionNow(const plat::Clock& clock) {
    const std::int64_t ns = clock.wallNanoseconds();
    // A wall clock before the epoch gives revision 0 instead of wrapping to a huge unsigned value.
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::optional<std::vector<std::string>> sortedList(const std::set<std::string>& set) {
    // An empty set leaves the manifest field unset instead of holding an empty list; std::set
    // already iterates in sorted order.
    if (set.empty()) return std::nullopt;
    return std::vector<std::string>(set.begin(), set.end());
}

bool systemIsDark() {
    // Read from the global preferences domain once per display, not once per run.
    return !background::isLightInterfaceStyle(
        plat::preferences::persistentDomain(plat::preferences::kGlobalDomainName));
}

// The staging folder, created when missing. A folder the run prunes is
// never reached through a link at the folder itself: it is opened without
// following one (a link there, whatever it names, fails the run with POSIX
// ENOTDIR) and pruned through that handle.
struct StagingFolder {
    fs::path path;
    // Holds an open handle only when the folder is pruned; otherwise it stays empty.
    plat::UniqueFd pruned;
};

plat::Result<StagingFolder> stagingFolderOf(const Url& url, bool prunes) {
    // When pruning, only the parent is resolved, so the last component is opened without following
    // links and a link there is refused rather than followed.
    auto place = prunes ? parentResolvedPlaceOf(url) : resolvedPlaceOf(url);
    if (!place) return place.error();
    StagingFolder folder{std::move(place->realPath), {}};
    const auto create = [&] {
        // Mode 0700 keeps staged files private to the user, and intermediates creates missing
        // parent folders.
        return plat::files::createDirectory(folder.path, {.mode = 0700, .intermediates = true});
    };
    if (!prunes) {
        if (auto made = create(); !made) return made.error();
        return folder;
    }
    auto opened = plat::files::openFolderNoFollow(folder.path);
    // Only a missing folder is created and reopened; any other open error, including a link in its
    // place, fails the run.
    if (!opened && opened.error().is(plat::kCocoaErrorDomain, plat::cocoa::kFileReadNoSuchFile)) {
        if (auto made = create(); !made) return made.error();
        opened = plat::files::openFolderNoFollow(folder.path);
    }
    if (!opened) return opened.error();
    folder.pruned = std::move(*opened);
    return folder;
}

// Each set collects display keys by outcome, kept sorted and unique for the manifest lists.
struct Sets {
    std::set<std::string> missingPhotos, shuffled, unavailable, storageFull, system, unsettled,
        verifiedLinked;
};

} // namespace

std::set<std::string> displayKeyList(std::string_view text) {
    std::set<std::string> out;
    std::size_t start = 0;
    // Empty pieces are dropped: "a,,b," gives {a, b} and an empty text gives an empty set. Testing
    // start <= size lets the piece after the last comma be read.
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
        if (end > start) out.emplace(text.substr(start, end - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

Url previewDirectory(const Url& backgroundDirectory) {
    // The preview folder is a sibling of the background folder, under the same parent.
    return backgroundDirectory.deletingLastPathComponent().appendingPathComponent(kPreviewFolderName, true);
}

StagingOptions stagingOptionsForStage(std::string_view store, std::string_view reuse,
                                      std::string_view manifest, const Url& backgroundDirectory,
                                      const std::optional<Url>& cacheFolder,
                                      const std::optional<Url>& videosFolder) {
    // Stage mode covers all screens, lists each display's errors instead of aborting, never
    // prunes, and writes the manifest to the given path.
    StagingOptions options;
    options.storeURL = commandLineFileURL(store);
    options.directory = backgroundDirectory;
    options.reuseDisplays = displayKeyList(reuse);
    options.prune = false;
    options.checksProviders = true;
    options.ignoresWorkspaceURL = false;
    options.stageMode = true;
    // A failing display is listed as unavailable instead of ending the run.
    options.continueOnDisplayError = true;
    options.manifestURL = commandLineFileURL(manifest);
    options.writesManifest = true;
    options.imageFallback = true;
    if (auto renders = cacheRenderFolder(cacheFolder)) options.cachedRender = cachedRenderLookup(*renders);
    options.tahoeVideosFolder = videosFolder;
    return options;
}

StagingOptions stagingOptionsForPreview(std::string_view store, std::string_view reuse,
                                        std::string_view display, const Url& backgroundDirectory,
                                        const std::optional<Url>& cacheFolder) {
    // Preview mode stages one display into the preview folder and can copy from the live
    // background folder; any display error aborts the run.
    StagingOptions options;
    options.storeURL = commandLineFileURL(store);
    options.directory = previewDirectory(backgroundDirectory);
    options.reuseDisplays = displayKeyList(reuse);
    // Pruning happens because no manifestURL is set and writesManifest is true; both conditions
    // are required by prunes in stageSystemBackgrounds.
    options.prune = true;
    options.checksProviders = true;
    options.ignoresWorkspaceURL = false;
    options.stageMode = false;
    options.liveDirectory = backgroundDirectory;
    options.continueOnDisplayError = false;
    options.writesManifest = true;
    // The filter also makes the completeness check expect exactly one display.
    options.displayFilter = std::set<std::string>{std::string(display)};
    options.imageFallback = true;
    if (auto renders = cacheRenderFolder(cacheFolder)) options.cachedRender = cachedRenderLookup(*renders);
    return options;
}

std::vector<std::string> manifestFileNames(const WallpaperBackground& entry) {
    // These are the names a manifest entry owns; the prune keeps exactly these plus the manifest
    // and preferences files.
    std::vector<std::string> names{entry.file};
    if (entry.previewFile) names.push_back(*entry.previewFile);
    return names;
}

std::vector<std::string> referencedFileNames(const std::map<std::string, WallpaperBackground>& displays) {
    std::vector<std::string> names;
    for (const auto& [key, entry] : displays)
        for (auto& name : manifestFileNames(entry))
            names.push_back(std::move(name));
    return names;
}

plat::Result<WallpaperBackgroundManifest> stageSystemBackgrounds(const StagingOptions& options) {
    // 1. The store snapshot, bounded; any format.
    auto storePath = commandLinePath(options.storeURL);
    if (!storePath) return storePath.error();
    // The file is bounded by size before parsing. Any plist format is accepted, and a top level
    // that is no dictionary leaves store empty rather than failing.
    auto storeBytes = plat::readFileBytes(*storePath, kMaxStoreSnapshotBytes);
    if (!storeBytes) return storeBytes.error();
    pl::ReadOptions readOptions;
    readOptions.maxBytes = kMaxStoreSnapshotBytes;
    readOptions.maxDepth = kMaxStoreSnapshotDepth;
    auto parsed = pl::read(*storeBytes, readOptions);
    if (!parsed) return parsed.error();
    pl::Dictionary store;
    if (parsed->isDictionary()) store = std::move(*parsed->asDictionary());

    // 2. The staging folder.
    const bool prunes = options.prune && !options.manifestURL && options.writesManifest;
    // Pruning requires the folder to hold the manifest itself, so with an explicit manifestURL or
    // no manifest written nothing is pruned.
    auto folder = stagingFolderOf(options.directory, prunes);
    if (!folder) return folder.error();
    // Later URLs use the resolved real path, so manifests are read and assets staged in the same
    // folder that was created or opened.
    const Url directory = Url::fromFileSystemPath(folder->path, true);

    // 3. Home and the system folders.
    auto homePath = plat::machine::homeDirectory();
    if (!homePath) return homePath.error();
    const Url home = Url::fromFileSystemPath(*homePath, true);
    const std::vector<Url> aerialEntries = aerialCatalogueURLs(home);
    const Url tahoeResources = Url::fromFileSystemPath(std::string(kTahoeResourcesPath), true);

    // 4. One revision for the call.
    const plat::Clock& clock = options.clock ? *options.clock : plat::systemClock();
    WallpaperBackgroundManifest manifest;
    manifest.version = background::MANIFEST_VERSION;
    // One revision is taken before the loop, so every display of the call shares it.
    manifest.revision = revisionNow(clock);
    // Starts as an empty map, so each display that reaches step 13 records its identity even if it
    // then fails.
    manifest.sourceIdentities.emplace();

    // 5. What earlier runs left.
    const auto previousManifest = background::readManifest(directory);
    std::optional<Url> liveDirectory;
    // An unresolvable live folder leaves liveDirectory empty, which only disables copying from it
    // in step 16.
    if (options.liveDirectory)
        if (auto livePath = realPathOf(*options.liveDirectory))
            liveDirectory = Url::fromFileSystemPath(*livePath, true);
    std::optional<WallpaperBackgroundManifest> liveManifest;
    if (liveDirectory) liveManifest = background::readManifest(*liveDirectory);

    // 6. The screens, in order.
    auto screens = plat::machine::screens();
    if (!screens) return screens.error();

    // 7. The linked all-Spaces choice.
    const pl::Dictionary* linkedEntry = dictionaryAt(dictionaryAt(&store, "AllSpacesAndDisplays"), "Linked");
    // The linked picture counts only when it is a single default or image choice; steps 12 and 15
    // depend on it.
    const std::optional<Url> linkedPicture =
        linkedEntry ? singleChoiceFileURL(linkedEntry, {provider::kDefault, provider::kImage}) : std::nullopt;

    Sets sets;
    for (const plat::machine::Display& screen : *screens) {
        // 8, 9. The display key.
        if (!screen.id || !screen.uuid) continue;
        const std::string key = screen.uuid->string();
        if (options.displayFilter && !options.displayFilter->contains(key)) continue;

        // 10. Shuffling folders are not staged.
        std::optional<pl::Dictionary> choice = currentChoice(store, key);
        // Shuffling displays count toward completeness but are never staged.
        if (isImageFolderChoice(orNull(choice))) {
            sets.shuffled.insert(key);
            continue;
        }

        // 11.
        std::optional<Url> workspaceURL =
            options.ignoresWorkspaceURL ? std::nullopt : desktopImageURL(screen);
        std::optional<pl::Dictionary> entry = desktopEntry(store, key);
        const bool inReuse = options.reuseDisplays.contains(key);

        // 12. A preview shows the linked choice the screen shows.
        if (options.liveDirectory && !inReuse && linkedEntry && linkedPicture && workspaceURL &&
            workspaceURL->isFile()) {
            const auto shown = resolvingSymlinks(*workspaceURL);
            if (shown && *shown == *linkedPicture) {
                choice = firstChoice(pl::Dictionary{{"Linked", pl::Value(*linkedEntry)}});
                entry = *linkedEntry;
            }
        }

        // 13. Source identity.
        const pl::Dictionary* content = dictionaryAt(orNull(entry), "Content");
        // A missing Content is passed as an empty dictionary, so every content-less entry gets the
        // same identity.
        const std::string identity = sourceIdentity(pl::Value(content ? *content : pl::Dictionary{}));
        (*manifest.sourceIdentities)[key] = identity;
        // Stays false when there is no previous manifest or it has no identity for this key.
        bool unchanged = false;
        if (previousManifest && previousManifest->sourceIdentities) {
            auto it = previousManifest->sourceIdentities->find(key);
            unchanged =
                it != previousManifest->sourceIdentities->end() && sameSourceIdentity(it->second, identity);
        }

        // A display's failure: raised, or listed and logged.
        std::optional<plat::Error> raised;
        // With continueOnDisplayError false, the error is only stored and each call site returns
        // it. Otherwise the display is removed from the manifest, listed unavailable, and also
        // listed storage-full or system when the error says so.
        const auto failDisplay = [&](const plat::Error& error) {
            if (!options.continueOnDisplayError) {
                raised = error;
                return;
            }
            manifest.displays.erase(key);
            sets.unavailable.insert(key);
            if (outOfSpaceError(error)) sets.storageFull.insert(key);
            if (isBackgroundError(error, BackgroundErrorCode::unsupported)) sets.system.insert(key);
            stagingLogger().log(kUnavailableLog, error.domain, static_cast<long>(error.code));
        };

        // 14. Provider test and reuse.
        bool reusable = false;
        if (options.checksProviders) {
            if (inReuse) {
                // Reuse is allowed when identities match or when nothing can be compared. Example:
                // the previous identity differs and the provider is not importable, so the display
                // fails as unsupported.
                reusable = unchanged || !previousManifest || !previousManifest->sourceIdentities;
                if (!reusable && !isImportableProvider(orNull(choice))) {
                    failDisplay(
                        backgroundError(BackgroundErrorCode::unsupported, message::kProviderUnsupported));
                    if (raised) return *raised;
                    continue;
                }
            } else if (!isImportableProvider(orNull(choice))) {
                failDisplay(backgroundError(BackgroundErrorCode::unsupported, message::kProviderUnsupported));
                if (raised) return *raised;
                continue;
            }
        } else {
            // Without provider checks, any display in reuse may reuse its previous entry
            // regardless of identity.
            reusable = inReuse;
        }

        // 15. Only for a display not in reuse, and only with the provider test.
        if (options.checksProviders && !inReuse) {
            if (linkedEntry && isVerifiedLinkedSpace(orNull(entry), linkedEntry, workspaceURL))
                sets.verifiedLinked.insert(key);
            if (hasProvider(choice, provider::kImage)) {
                const auto picture = choiceFileURL(*choice);
                // An image choice whose file differs from what the workspace shows is unsettled:
                // the run fails when display errors are not continued, otherwise the display is
                // listed and skipped.
                if (picture && workspaceURL && workspaceURL->isFile() &&
                    !sameResolvedFile(*workspaceURL, *picture)) {
                    if (!options.continueOnDisplayError)
                        return backgroundError(BackgroundErrorCode::unsettled, message::kUnsettled);
                    sets.unsettled.insert(key);
                    continue;
                }
            }
            // For default and aerial choices the workspace picture is dropped, so the resolver
            // works from the choice alone.
            if (hasProvider(choice, provider::kDefault) || hasProvider(choice, provider::kAerials))
                workspaceURL.reset();
        }

        // 16. The reuse candidate.
        std::optional<WallpaperBackground> candidate;
        // The previous entry is reused as is only when reuse is allowed and the previous manifest
        // staged this display.
        if (reusable && previousManifest && previousManifest->displays.contains(key)) {
            candidate = previousManifest->displays.at(key);
        } else if (inReuse && !hasProvider(choice, provider::kTahoe) && options.liveDirectory &&
                   liveManifest && liveManifest->displays.contains(key)) {
            bool sameSource = true;
            // Without identities in the live manifest the live file counts as the same source;
            // with them, the key must be present and match.
            if (liveManifest->sourceIdentities) {
                auto it = liveManifest->sourceIdentities->find(key);
                sameSource =
                    it != liveManifest->sourceIdentities->end() && sameSourceIdentity(it->second, identity);
            }
            const WallpaperBackground& live = liveManifest->displays.at(key);
            const auto liveFile = sameSource ? live.resolvedURL(*liveDirectory) : std::nullopt;
            if (liveFile) {
                // The live file is copied into this folder. A failed copy fails the display, while
                // a live entry that does not resolve just leaves no candidate.
                auto copied = stageAsset(*liveFile, live.kind, live.scaling, directory);
                if (!copied) {
                    failDisplay(copied.error());
                    if (raised) return *raised;
                    continue;
                }
                candidate = std::move(*copied);
            }
        }

        // 17. What the resolver needs.
        DisplayResolveInputs inputs;
        // Scaling comes first from the store entry's option values, then from the screen's desktop
        // image options.
        if (auto scaling = scalingFromOptionValues(orNull(entry)))
            inputs.scaling = *scaling;
        else {
            const auto imageOptions = desktopImageOptions(screen);
            inputs.scaling = scalingFromDesktopImageOptions(orNull(imageOptions));
        }
        if (content) {
            if (const pl::Value* values = content->find("EncodedOptionValues"))
                if (const plat::Bytes* data = values->asData()) inputs.optionValues = *data;
        }
        inputs.choice = choice;
        inputs.workspaceURL = workspaceURL;
        inputs.reuseCandidate = candidate;
        inputs.reuse = inReuse;
        inputs.directory = directory;
        inputs.home = home;
        inputs.aerialEntries = aerialEntries;
        inputs.systemDark = systemIsDark();
        // A screen is portrait when its frame is taller than it is wide.
        inputs.portrait = screen.frame.height > screen.frame.width;
        inputs.stageMode = options.stageMode;
        inputs.tahoeVideosFolder = options.tahoeVideosFolder;
        inputs.tahoeResources = tahoeResources;

        // 18, 19.
        auto resolved = resolveDisplayBackground(inputs);
        // An error fails the display; a success holding nothing leaves it unstaged for steps 20
        // and 22.
        if (!resolved) {
            failDisplay(resolved.error());
            if (raised) return *raised;
            continue;
        }
        if (*resolved) {
            // The kind is read before the move out of the result.
            const bool still = resolved->value().kind == WallpaperBackground::Kind::image;
            manifest.displays[key] = std::move(**resolved);
            // Only in stage mode is a Tahoe choice that resolved to a still image added to
            // tahoeStaticDisplays.
            if (options.stageMode && hasProvider(choice, provider::kTahoe) && still) {
                if (!manifest.tahoeStaticDisplays) manifest.tahoeStaticDisplays.emplace();
                manifest.tahoeStaticDisplays->push_back(key);
            }
        }

        // 20. The agent's cached render of a picture this process cannot find.
        if (!manifest.displays.contains(key) && options.imageFallback && !inReuse) {
            // This applies only to displays still unstaged and outside reuse whose image choice
            // points at a file this process cannot read.
            if (const auto unreadable = unreadableImageFileURL(orNull(choice))) {
                // The pixel size is points times scale, rounded: a 1440 by 900 frame at scale 2
                // asks for 2880 by 1800.
                const auto width = static_cast<std::int64_t>(std::llround(screen.frame.width * screen.scale));
                const auto height =
                    static_cast<std::int64_t>(std::llround(screen.frame.height * screen.scale));
                std::optional<Url> render;
                // The render is requested only when the workspace shows nothing or that same file,
                // so a render of another picture is never staged.
                if (options.cachedRender &&
                    (!workspaceURL || workspaceURL->standardized() == unreadable->standardized()))
                    render = options.cachedRender(*unreadable, width, height);
                if (render) {
                    auto staged = stageAsset(*render, WallpaperBackground::Kind::image,
                                             WallpaperBackground::Scaling::stretch, directory);
                    if (staged) {
                        manifest.displays[key] = std::move(*staged);
                    } else if (outOfSpaceError(staged.error())) {
                        failDisplay(staged.error());
                        if (raised) return *raised;
                        continue;
                    } else {
                        sets.missingPhotos.insert(key);
                    }
                } else {
                    sets.missingPhotos.insert(key);
                }
            }
        }

        // 21. A video's poster.
        if (auto it = manifest.displays.find(key);
            it != manifest.displays.end() && it->second.kind == WallpaperBackground::Kind::video) {
            // A failure to stage the poster drops the whole display, not just the poster.
            auto withPoster = stageVideoPoster(it->second, choice, directory);
            if (!withPoster) {
                failDisplay(withPoster.error());
                if (raised) return *raised;
                continue;
            }
            it->second = std::move(*withPoster);
        }

        // 22.
        if (!manifest.displays.contains(key) && !sets.missingPhotos.contains(key) &&
            options.continueOnDisplayError)
            sets.unavailable.insert(key);
    }

    // 23. Every display accounted for.
    const std::size_t count = manifest.displays.size() + sets.missingPhotos.size() + sets.shuffled.size() +
                              sets.unavailable.size() + sets.unsettled.size();
    // Staged, missing, shuffled, unavailable and unsettled displays must add up to the screen
    // count or the filter size; storage-full and system are subsets of unavailable. With
    // continueOnDisplayError false, a display that resolved to nothing is in no set, so the run
    // fails as incomplete.
    const std::size_t expected = options.displayFilter ? options.displayFilter->size() : screens->size();
    // Zero is refused even when zero is expected, so a run without counted displays always fails.
    if (count == 0 || count != expected)
        return backgroundError(BackgroundErrorCode::incomplete, message::kIncomplete);

    // 24. The lists, sorted.
    manifest.missingPhotos = sortedList(sets.missingPhotos);
    manifest.shuffledDisplays = sortedList(sets.shuffled);
    manifest.unavailableDisplays = sortedList(sets.unavailable);
    manifest.storageFullDisplays = sortedList(sets.storageFull);
    manifest.systemDisplays = sortedList(sets.system);
    manifest.unsettledDisplays = sortedList(sets.unsettled);
    manifest.verifiedLinkedSpaceDisplays = sortedList(sets.verifiedLinked);

    // 25. The write.
    if (!options.manifestURL && !options.writesManifest) return manifest;
    fs::path target = folder->path / std::string(background::MANIFEST_FILE_NAME);
    if (options.manifestURL) {
        auto path = commandLinePath(*options.manifestURL, false);
        if (!path) return path.error();
        target = std::move(*path);
    }
    auto encoded = manifest.encode();
    if (!encoded) return encoded.error();
    // The atomic write at mode 0600 means readers see either the old or the new manifest.
    if (auto written = plat::files::writeFileAtomically(target, *encoded, {.mode = 0600}); !written)
        return written.error();

    // 26. The preview prune.
    if (prunes) {
        // The prune runs only after a successful write and goes through the no-follow handle; its
        // errors are ignored, since the manifest is already in place.
        std::set<std::string> keep{std::string(background::MANIFEST_FILE_NAME),
                                   std::string(kPreferencesFileName)};
        for (auto& name : referencedFileNames(manifest.displays))
            keep.insert(std::move(name));
        (void)plat::files::removeItemsIn(folder->pruned.get(), folder->path,
                                         [&](const std::string& name) { return !keep.contains(name); });
    }

    // 27.
    return manifest;
}

} // namespace cantovela::staging
