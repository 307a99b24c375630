// ScreensaverManager: the installed screen-saver modules.
#include <algorithm>
#include <cctype>

#include "deskward/screensaver_manager.hpp"
#include "deskward/system_paths.hpp"
#include "platform/files/listing.hpp"
#include "platform/files/paths.hpp"

namespace deskward {

namespace files = plat::files;

namespace {

// Any enumerated path that contains this text anywhere is skipped, and so is everything beneath
// it. The match is case-sensitive.
constexpr std::string_view kDefaultCollections = "Default Collections";

// The extension must be exactly five characters long and match "saver" once each character is
// lowered. So "Flurry.SAVER" passes, and an extension such as "savers" fails on its length alone.
bool isSaverName(std::string_view name) {
    const std::string_view extension = files::pathExtension(name);
    return extension.size() == 5 &&
           std::equal(extension.begin(), extension.end(), "saver",
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

} // namespace

// Lists the modules that plugin discovery reports, and gives an empty list when discovery gives
// nothing. The case-sensitive "legacyScreenSaver" match in the bundle identifier drops those
// extensions here.
std::vector<ScreensaverModule> ScreensaverManager::listExtensionModules() const {
    std::vector<ScreensaverModule> out;
    auto extensions = pluginkit_->discoverScreensaverExtensions();
    if (!extensions) return out;
    for (PluginkitExtension& extension : *extensions) {
        if (extension.bundleIdentifier.find("legacyScreenSaver") != std::string::npos) continue;
        ScreensaverModule module;
        module.name = urlStem(extension.path);
        module.identifier = extension.path.lastPathComponent();
        // A module counts as a system module only when its path begins with "/System/". Paths
        // under other roots, such as "/Library/", never count.
        module.isSystem = extension.path.path.starts_with("/System/");
        // The path is moved last, because the name, identifier and isSystem lines above all read
        // it first.
        module.path = std::move(extension.path);
        module.type = ScreensaverType::appExtension;
        out.push_back(std::move(module));
    }
    return out;
}

// Each modules directory is mapped to a local path and then enumerated. A directory that cannot be
// mapped or opened is skipped silently, so the result may be partial without any error.
std::vector<ScreensaverModule> ScreensaverManager::listBundleModules() const {
    std::vector<ScreensaverModule> out;
    files::EnumerationOptions options;
    options.skipsHiddenFiles = true;
    // Package descendants are skipped, so only the .saver bundle itself is listed and never the
    // files inside it.
    options.skipsPackageDescendants = true;
    for (const Url& folder : SystemPaths::screensaverModulesDirectories()) {
        const std::string folderPath = urlPath(folder);
        const auto local = SystemPaths::localPath(folderPath);
        if (!local) continue;
        auto enumerator = files::DirectoryEnumerator::open(*local, options);
        if (!enumerator) continue;
        while (auto item = enumerator->next()) {
            // The module's macOS path is rebuilt from the folder path and the item's relative
            // path. The root folder is special-cased so it does not produce "//".
            std::string macPath = folderPath == "/" ? "/" : folderPath + "/";
            macPath += item->relativePath;
            if (macPath.find(kDefaultCollections) != std::string::npos) {
                // Skipping descendants stops the walk from entering a folder whose path contains
                // the collections text.
                enumerator->skipDescendants();
                continue;
            }
            const std::string name = item->path.filename().string();
            if (!isSaverName(name)) continue;
            ScreensaverModule module;
            // The folder flag comes from the item's file type, because a .saver module can be
            // either a bundle folder or a plain file.
            module.path = Url::fromFileSystemPath(macPath, item->type == files::FileType::folder);
            module.name = urlStem(module.path);
            module.identifier = module.path.lastPathComponent();
            module.type = ScreensaverType::traditional;
            module.isSystem = macPath.starts_with("/System/");
            out.push_back(std::move(module));
        }
    }
    return out;
}

// Extension modules come first and bundle modules after them. Nothing is removed, so a module
// found both ways appears twice.
std::vector<ScreensaverModule> ScreensaverManager::listAvailableScreensavers() const {
    std::vector<ScreensaverModule> out = listExtensionModules();
    std::vector<ScreensaverModule> bundles = listBundleModules();
    out.insert(out.end(), std::make_move_iterator(bundles.begin()), std::make_move_iterator(bundles.end()));
    return out;
}

} // namespace deskward
