/*
 * Loads the wallpaper store property list from disk into a dictionary, with a byte cap on the read
 * and both byte and nesting caps on the parser. The path overload passes on an earlier path error
 * unchanged. readWallpaperStore turns any failure into a diagnostic, a message and exit status 1.
 */
#include "host-tool/commands/store_reading.hpp"

#include "host-tool/commands/answers.hpp"
#include "platform/core/file_io.hpp"
#include "platform/plist/plist.hpp"

namespace cantovela::host_tool {

namespace pl = plat::plist;

plat::Result<pl::Dictionary> loadWallpaperStore(const std::filesystem::path& storePath) {
    // The same 64 MiB cap limits the read here and the parser below.
    auto bytes = plat::readFileBytes(storePath, kMaxWallpaperStoreBytes);
    if (!bytes) return bytes.error();
    pl::ReadOptions options;
    options.maxBytes = kMaxWallpaperStoreBytes;
    options.maxDepth = kMaxWallpaperStoreDepth;
    auto value = pl::read(*bytes, options);
    if (!value) return value.error();
    // Moves the dictionary out of the parsed value; any other top-level type is a corrupt-read
    // error in the Cocoa domain.
    if (pl::Dictionary* dictionary = value->asDictionary()) return std::move(*dictionary);
    return plat::Error(std::string(plat::kCocoaErrorDomain), pl::kReadCorruptError,
                       "The wallpaper store's top level is not a dictionary.");
}

plat::Result<pl::Dictionary> loadWallpaperStore(const plat::Result<std::filesystem::path>& storePath) {
    if (!storePath) return storePath.error();
    return loadWallpaperStore(*storePath);
}

pl::Dictionary readWallpaperStore(const plat::Result<std::filesystem::path>& storePath) {
    auto store = loadWallpaperStore(storePath);
    if (!store) {
        emitDiagnostic(store.error(), phase::inspect);
        printErrorLine(kStoreUnreadableMessage);
        exitProcess(1);
    }
    return std::move(*store);
}

} // namespace cantovela::host_tool
