/*
 * Finds the places on disk the library works with and screen-saver bundles by name. It works in
 * macOS paths of the simulated machine and resolves each to a real path under the machine root
 * only to test or open it. wallpaperIndexPath picks the index file by OS version.
 * screensaverModulesDirectories keeps only the candidate folders that exist, and
 * screensaverModuleURL searches those folders before falling back to pluginkit.
 */
#include "deskward/system_paths.hpp"

#include "platform/files/files.hpp"
#include "platform/files/paths.hpp"
#include "platform/machine/machine.hpp"

namespace deskward {

namespace fs = std::filesystem;
namespace files = plat::files;
namespace machine = plat::machine;

plat::Result<fs::path> SystemPaths::wallpaperIndexPath() {
    auto version = machine::osVersion();
    if (!version) return version.error();
    // 14.0.0 is the cut-off: 13.6 picks the legacy preferences plist, 14.0 or later picks the
    // store's Index.plist; a resolve failure is passed back as the error.
    const bool sonoma = *version >= machine::OsVersion{14, 0, 0};
    return machine::resolve(sonoma ? kWallpaperIndexMacPath : kLegacyWallpaperIndexMacPath);
}

std::optional<std::string> SystemPaths::homeMacPath() {
    auto home = machine::homeDirectory();
    if (!home) return std::nullopt;
    return files::macPathUnderRoot(machine::root(), *home);
}

std::optional<fs::path> SystemPaths::localPath(std::string_view macPath) {
    auto resolved = files::resolveLinks(machine::root(), macPath);
    if (!resolved) return std::nullopt;
    return std::move(resolved->realPath);
}

std::vector<Url> SystemPaths::screensaverModulesDirectories() {
    std::vector<std::string> candidates(kSystemModuleFolders.begin(), kSystemModuleFolders.end());
    if (auto home = homeMacPath()) {
        std::string user = *home;
        // Appends a slash only when one is missing, so "/Users/a" gives "/Users/a/Library/Screen
        // Savers" while "/" gives "/Library/Screen Savers" rather than a doubled slash.
        if (user.empty() || user.back() != '/') user += '/';
        candidates.push_back(user + std::string(kUserModuleFolder));
    }
    std::vector<Url> out;
    for (const std::string& candidate : candidates) {
        const auto local = localPath(candidate);
        // The returned URL keeps the macOS candidate path, not the resolved real path; a folder
        // that cannot be resolved or does not exist is left out.
        if (local && files::exists(*local, files::Links::noFollow))
            out.push_back(Url::fromFileSystemPath(candidate, true));
    }
    return out;
}

std::optional<Url> SystemPaths::screensaverModuleURL(std::string_view name,
                                                     const PluginkitManager& pluginkit) {
    // Checked first, so a name with "/" or ".." can never be joined onto a folder or sent to
    // pluginkit.
    if (!machine::isPathComponent(name)) return std::nullopt;
    for (const Url& folder : screensaverModulesDirectories()) {
        // Within each folder ".saver" is tried before ".appex", and folders keep their order, so
        // the first existing match wins.
        for (std::string_view extension : {".saver", ".appex"}) {
            const Url candidate = folder.appendingPathComponent(std::string(name) + std::string(extension));
            const auto local = localPath(candidate.path);
            if (!local) continue;
            auto attributes = files::attributes(*local, files::Links::noFollow);
            if (!attributes) continue;
            // The URL is marked as a directory only when the item is a folder; a bundle is usually
            // a folder, but a plain file still matches.
            return Url::fromFileSystemPath(candidate.path, attributes->type == files::FileType::folder);
        }
    }
    auto found = pluginkit.findExtensionByName(name);
    // found is a result holding an optional, so a failed listing and a listing with no match both
    // give nothing.
    if (!found || !*found) return std::nullopt;
    return (*found)->path;
}

} // namespace deskward
