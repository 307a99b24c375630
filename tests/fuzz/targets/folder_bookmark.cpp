// Folder-access bookmarks: decoding any bytes, and encoding what was decoded
// back to bytes that decode to the same bookmark.
#include "fuzz/fuzz_target.hpp"
#include "host-tool/staging/wallpaper_folder_access.hpp"

#include "platform/core/error.hpp"

namespace {

using cantovela::fuzz::require;
namespace staging = cantovela::staging;

} // namespace

void cantovela::fuzz::folder_bookmark(Input data) {
    auto bookmark = staging::decodeFolderBookmark(data);
    if (!bookmark) {
        require(bookmark.error().is(plat::kCocoaErrorDomain, 259),
                "decoding fails with the file-corrupt error");
        return;
    }
    require(!bookmark->macPath.empty() && bookmark->macPath.front() == '/', "a decoded path is absolute");
    require(bookmark->macPath.find('\0') == std::string::npos, "a decoded path holds no NUL");
    auto encoded = staging::encodeFolderBookmark(*bookmark);
    require(encoded.ok(), "a decoded bookmark encodes");
    auto again = staging::decodeFolderBookmark(*encoded);
    require(again.ok() && *again == *bookmark, "an encoded bookmark decodes to an equal one");
    auto rewritten = staging::encodeFolderBookmark(*again);
    require(rewritten.ok() && *rewritten == *encoded, "encoding is stable");
}
