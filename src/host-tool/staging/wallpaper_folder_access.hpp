#pragma once
// Folder-access grants: the two system folders the user confirms for the host
// tool (the wallpaper service's render cache and the downloaded Tahoe
// videos), the bookmark files that keep each confirmation, the access routine
// of the staging commands, the access test and the authorization panel.
//
// A bookmark is our own format: a binary property list
//   "Format"        kFolderBookmarkFormat
//   "Version"       kFolderBookmarkVersion
//   "Path"          the folder's absolute macOS path
//   "Device"        the folder's device number when bookmarked
//   "Inode"         its inode number
//   "ReadOnly"      true: the grant is for reading
//   "SecurityScope" true: the grant may start scoped access
// (other keys are ignored). It records the user's consent, not a capability:
// it only counts when its path is the expected folder's. A folder whose
// device or inode changed (recreated) makes the bookmark stale; it is then
// rewritten.
//
// Folder URLs here are file URLs of real paths under the machine root (the
// home folder is plat::machine::homeDirectory()); URLs handed in (a panel's
// selection) may also name macOS paths.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"
#include "platform/machine/url.hpp"
#include "platform/ui/ui.hpp"

namespace cantovela::staging {

using plat::machine::Url;

enum class WallpaperFolderKind { wallpaperCache = 0, tahoeVideos = 1 };

// ---- Folders and bookmark files ---------------------------------------------

inline constexpr std::string_view kWallpaperCacheFolder =
    "Library/Containers/com.apple.wallpaper.agent/Data/Library/Caches/com.apple.wallpaper.caches";
inline constexpr std::string_view kTahoeVideosFolder =
    "Library/Containers/com.apple.NeptuneOneExtension/Data/Library/Application Support/Videos";
inline constexpr std::string_view kBookmarkFolder =
    "Library/Application Support/com.orelin.Cantovela/Wallpaper";
inline constexpr std::string_view kCacheRenderSubfolder = "extension-com.apple.wallpaper.extension.image";

// A bookmark file is read only with 1 to this many bytes.
inline constexpr std::size_t kMaxBookmarkBytes = 65'536;

// Home + the kind's folder, as a folder's URL. Fails when the machine has no
// home folder.
plat::Result<Url> expectedWallpaperFolder(WallpaperFolderKind kind);
// Home + the bookmark folder + "WallpaperCache.bookmark" or
// "TahoeVideos.bookmark".
plat::Result<Url> wallpaperFolderBookmarkURL(WallpaperFolderKind kind);

// The granted folder + kCacheRenderSubfolder as a folder's URL; nothing
// without a folder.
std::optional<Url> cacheRenderFolder(const std::optional<Url>& grantedFolder);

// ---- The bookmark format ----------------------------------------------------

inline constexpr std::string_view kFolderBookmarkFormat = "com.orelin.Cantovela.folder-bookmark";
inline constexpr std::int64_t kFolderBookmarkVersion = 1;

struct FolderBookmark {
    std::string macPath;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool readOnly = true;
    bool securityScope = true;
    friend bool operator==(const FolderBookmark&, const FolderBookmark&) = default;
};

// The bookmark's bytes (binary property list). Fails for a path that is not
// absolute, holds a NUL or is not UTF-8.
plat::Result<plat::Bytes> encodeFolderBookmark(const FolderBookmark& bookmark);
// Reads bookmark bytes (at most kMaxBookmarkBytes). Fails with Cocoa 259
// (file corrupt) for anything but a dictionary of the format and version
// above with an absolute macOS path free of NUL bytes.
plat::Result<FolderBookmark> decodeFolderBookmark(std::span<const std::uint8_t> bytes);

// ---- Grants -----------------------------------------------------------------

// A resolved grant: scoped access to the folder is held until the grant ends
// (or stop()).
class WallpaperFolderGrant {
  public:
    WallpaperFolderGrant(WallpaperFolderGrant&& other) noexcept
        : folder_(std::move(other.folder_)), held_(std::exchange(other.held_, false)) {}
    WallpaperFolderGrant& operator=(WallpaperFolderGrant&&) = delete;
    WallpaperFolderGrant(const WallpaperFolderGrant&) = delete;
    ~WallpaperFolderGrant() { stop(); }

    // The granted folder (a folder's URL).
    const Url& folder() const { return folder_; }
    void stop();

  private:
    friend std::optional<WallpaperFolderGrant> resolveWallpaperFolderGrant(WallpaperFolderKind);
    explicit WallpaperFolderGrant(Url folder) : folder_(std::move(folder)), held_(true) {}
    Url folder_;
    bool held_ = false;
};

// Resolves the kind's bookmark and starts access; nothing without a usable
// grant (missing, empty, oversized, linked, unreadable, malformed, another
// folder, a folder that no longer exists, no scope). A stale bookmark is
// rewritten (a failure to rewrite is ignored).
std::optional<WallpaperFolderGrant> resolveWallpaperFolderGrant(WallpaperFolderKind kind);

// Runs body exactly once: with the granted folder while access is held, or
// with nothing without a grant. Access is stopped before this returns,
// whatever the body answers; the body's result (a value or its error) is
// returned as it is.
template <class Body>
auto withWallpaperFolderAccess(WallpaperFolderKind kind, Body&& body)
    -> std::invoke_result_t<Body&, const std::optional<Url>&> {
    auto grant = resolveWallpaperFolderGrant(kind);
    const std::optional<Url> folder = grant ? std::optional<Url>(grant->folder()) : std::nullopt;
    return std::forward<Body>(body)(folder);
}

// Whether the kind's grant resolves and its folder can be listed.
bool hasWallpaperFolderAccess(WallpaperFolderKind kind);

// Saves a bookmark of folder as the kind's grant: the bookmark folder is
// created (0700), the bookmark written to a temporary (created exclusively,
// 0600) and renamed over the bookmark file, so the file is always the
// previous one or the complete new one. Fails with the bookmark error (the
// folder is missing or not a folder), or the folder-creation, write or
// rename error.
plat::Result<void> saveWallpaperFolderBookmark(const Url& folder, WallpaperFolderKind kind);

// ---- Authorization ----------------------------------------------------------

enum class PanelLanguage { english, chinese };

struct WallpaperFolderPanelTexts {
    std::string_view title;
    std::string_view message;
    std::string_view prompt;
    std::string_view failureTitle;
};

WallpaperFolderPanelTexts wallpaperFolderPanelTexts(WallpaperFolderKind kind, PanelLanguage language);
// Chinese when the first of the user's preferred languages ("AppleLanguages"
// of the global preferences) begins with "zh", otherwise English.
PanelLanguage preferredPanelLanguage();

// The authorization prompt: true at once when access is already granted;
// otherwise the folder panel (through ui), true once a bookmark of the
// expected folder is saved. A different folder or a failed save shows the
// failure alert and answers false; a cancelled panel answers false.
bool authorizeWallpaperFolder(WallpaperFolderKind kind, plat::ui::UserInterface& ui);
// The same through plat::ui::current().
bool authorizeWallpaperFolder(WallpaperFolderKind kind);

} // namespace cantovela::staging
