/*
 * Locates, stores and checks the user's consent to read two wallpaper folders. After the panel in
 * authorizeWallpaperFolder confirms the expected folder, saveWallpaperFolderBookmark writes a
 * small binary property list. Later, resolveWallpaperFolderGrant reads that file back through
 * readBookmarkFile, decodeFolderBookmark and resolveBookmark and requires that the resolved folder
 * is still the expected one. It then starts scoped access, which a WallpaperFolderGrant holds
 * until it is stopped or destroyed. A folder recreated at the same path is still accepted, but its
 * bookmark is rewritten with the new device and inode. hasWallpaperFolderAccess runs the whole
 * resolution and then lists the folder, and authorization skips the panel when this succeeds.
 */
#include "host-tool/staging/wallpaper_folder_access.hpp"

#include <cerrno>
#include <fcntl.h>

#include "host-tool/staging/staging_paths.hpp"
#include "platform/core/file_io.hpp"
#include "platform/files/files.hpp"
#include "platform/files/listing.hpp"
#include "platform/files/scoped_access.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"
#include "platform/preferences/preferences.hpp"

namespace cantovela::staging {
namespace fs = std::filesystem;

namespace {

// NSFileReadCorruptFileError and NSFileReadInvalidFileNameError.
constexpr std::int64_t kFileReadCorruptFile = 259;
constexpr std::int64_t kFileReadInvalidFileName = 258;

// Every decode failure shares this domain and code; only the appended description names the check
// that failed, for example "another version".
plat::Error corrupt(std::string description) {
    return plat::Error(std::string(plat::kCocoaErrorDomain), kFileReadCorruptFile,
                       "The folder bookmark is unreadable: " + description);
}

// Any kind other than wallpaperCache maps to the videos folder; both folder paths are relative and
// are joined onto the home folder by the callers.
std::string_view folderOf(WallpaperFolderKind kind) {
    return kind == WallpaperFolderKind::wallpaperCache ? kWallpaperCacheFolder : kTahoeVideosFolder;
}

// The base name of the bookmark file; the caller appends ".bookmark".
std::string_view bookmarkNameOf(WallpaperFolderKind kind) {
    return kind == WallpaperFolderKind::wallpaperCache ? "WallpaperCache" : "TahoeVideos";
}

// A path is accepted only if it is non-empty, starts with a slash and holds no NUL byte:
// "/Library" passes, while "Library" and "" fail.
bool validMacPath(std::string_view path) {
    return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

// The standardized file-system path of a URL, for comparing two folders;
// nothing for a URL that names no place.
std::optional<fs::path> comparablePath(const Url& url) {
    auto place = placeOf(url);
    if (!place) return std::nullopt;
    return place->realPath;
}

// Both URLs are standardized and reduced to real paths before comparing, so two spellings of one
// folder compare equal; if either names no place, the answer is false.
bool sameFolder(const Url& a, const Url& b) {
    const auto pa = comparablePath(a.standardized());
    const auto pb = comparablePath(b.standardized());
    return pa && pb && *pa == *pb;
}

// Zero-byte and oversized bookmarks are both refused: sizes 0 and 65,537 fail, while 1 and 65,536
// pass.
bool acceptedSize(std::uint64_t size) {
    return size >= 1 && size <= kMaxBookmarkBytes;
}

// Steps 1 and 2: the bookmark file's bytes, when it is a regular file (not a
// link) of an accepted size. The open never follows a link nor waits on a
// FIFO, and the descriptor must be the file the attributes were read from.
std::optional<plat::Bytes> readBookmarkFile(const fs::path& path) {
    // Attributes are read without following a link, so a symlink at the bookmark path is rejected
    // here instead of being read through.
    auto named = plat::files::attributes(path, plat::files::Links::noFollow);
    if (!named || named->type != plat::files::FileType::regular || !acceptedSize(named->size))
        return std::nullopt;
    auto fd = plat::files::openForReading(path, O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd) return std::nullopt;
    // Comparing the device and inode of the open descriptor with the earlier lookup rejects a file
    // replaced between the two; the size is checked again for the same reason.
    auto opened = plat::files::attributesOf(fd->get());
    if (!opened || opened->type != plat::files::FileType::regular || opened->device != named->device ||
        opened->inode != named->inode || !acceptedSize(opened->size))
        return std::nullopt;
    // Reading is capped at the maximum, and the byte count is checked a third time because the
    // file can change size after its attributes were read.
    auto text = plat::readAll(fd->get(), kMaxBookmarkBytes);
    if (!text || !acceptedSize(text->size())) return std::nullopt;
    return plat::Bytes(text->begin(), text->end());
}

// stale is true when the folder now at the path has a different device or inode from the one the
// bookmark recorded; securityScope is copied from the bookmark unchanged.
struct ResolvedBookmark {
    Url folder;    // a folder's URL of the real path
    fs::path path; // the real path
    bool stale = false;
    bool securityScope = false;
};

// Step 3: the bookmarked folder must still be a folder (not a link) at its
// path; another device or inode there makes the bookmark stale.
std::optional<ResolvedBookmark> resolveBookmark(const FolderBookmark& bookmark) {
    // The stored macOS path is turned into a real path first; a path that no longer resolves, or
    // that ends in a link or a non-folder, gives nothing rather than a stale result.
    auto real = plat::machine::resolve(bookmark.macPath);
    if (!real) return std::nullopt;
    auto attributes = plat::files::attributes(*real, plat::files::Links::noFollow);
    if (!attributes || attributes->type != plat::files::FileType::folder) return std::nullopt;
    ResolvedBookmark resolved;
    resolved.folder = Url::fromFileSystemPath(*real, true);
    resolved.path = *real;
    resolved.stale = attributes->device != bookmark.device || attributes->inode != bookmark.inode;
    resolved.securityScope = bookmark.securityScope;
    return resolved;
}

} // namespace

// The folder is not checked for existence; the only failure is a missing home folder.
plat::Result<Url> expectedWallpaperFolder(WallpaperFolderKind kind) {
    auto home = plat::machine::homeDirectory();
    if (!home) return home.error();
    return Url::fromFileSystemPath(*home / std::string(folderOf(kind)), true);
}

// For example, kind tahoeVideos gives home / kBookmarkFolder / "TahoeVideos.bookmark", as a file
// URL rather than a folder URL.
plat::Result<Url> wallpaperFolderBookmarkURL(WallpaperFolderKind kind) {
    auto home = plat::machine::homeDirectory();
    if (!home) return home.error();
    return Url::fromFileSystemPath(*home / std::string(kBookmarkFolder) /
                                   (std::string(bookmarkNameOf(kind)) + ".bookmark"));
}

// Only appends a path component; it does not check whether the subfolder exists.
std::optional<Url> cacheRenderFolder(const std::optional<Url>& grantedFolder) {
    if (!grantedFolder) return std::nullopt;
    return grantedFolder->appendingPathComponent(kCacheRenderSubfolder, true);
}

// ---- The bookmark format ----------------------------------------------------

plat::Result<plat::Bytes> encodeFolderBookmark(const FolderBookmark& bookmark) {
    // Validation runs before anything is built, so no bytes are produced for a relative path.
    if (!validMacPath(bookmark.macPath))
        return plat::Error::posix(EINVAL, "not an absolute path: " + bookmark.macPath);
    plat::plist::Dictionary dictionary;
    dictionary.set("Format", plat::plist::Value(kFolderBookmarkFormat));
    dictionary.set("Version", plat::plist::Value(kFolderBookmarkVersion));
    dictionary.set("Path", plat::plist::Value(bookmark.macPath));
    dictionary.set("Device", plat::plist::Value(bookmark.device));
    dictionary.set("Inode", plat::plist::Value(bookmark.inode));
    dictionary.set("ReadOnly", plat::plist::Value(bookmark.readOnly));
    dictionary.set("SecurityScope", plat::plist::Value(bookmark.securityScope));
    // The output is always binary because decodeFolderBookmark refuses every other property-list
    // format.
    return plat::plist::write(plat::plist::Value(std::move(dictionary)), plat::plist::Format::binary);
}

plat::Result<FolderBookmark> decodeFolderBookmark(std::span<const std::uint8_t> bytes) {
    // Oversized input is refused before parsing starts; the reader's own maxBytes repeats the same
    // limit.
    if (bytes.size() > kMaxBookmarkBytes) return corrupt("more than 65,536 bytes");
    plat::plist::ReadOptions options;
    options.maxBytes = kMaxBookmarkBytes;
    // A depth of 4 and 4096 nodes are enough for one flat dictionary, while they bound the work
    // done on deeply nested or very large input.
    options.maxDepth = 4;
    options.maxNodes = 4096;
    options.maxValueBytes = kMaxBookmarkBytes * 4;
    // The reader reports the detected format through this variable. For example, an XML property
    // list with every correct key still fails below as "not a binary property list".
    plat::plist::Format format = plat::plist::Format::xml;
    auto value = plat::plist::read(bytes, options, &format);
    if (!value) return corrupt("not a property list").withUnderlying(value.error());
    if (format != plat::plist::Format::binary) return corrupt("not a binary property list");
    const plat::plist::Dictionary* dictionary = value->asDictionary();
    if (!dictionary) return corrupt("not a dictionary");
    auto field = [&](std::string_view key) { return dictionary->find(key); };

    const auto* formatName = field("Format");
    if (!formatName || !formatName->asString() || *formatName->asString() != kFolderBookmarkFormat)
        return corrupt("another format");
    const auto* version = field("Version");
    // A Version that is missing or is not an integer also fails, because an empty asInt64 never
    // equals the expected version.
    if (!version || version->asInt64() != kFolderBookmarkVersion) return corrupt("another version");
    const auto* path = field("Path");
    if (!path || !path->asString() || !validMacPath(*path->asString())) return corrupt("no absolute path");
    const auto* device = field("Device");
    const auto* inode = field("Inode");
    // Device and inode must both read as unsigned integers; anything else is refused as missing
    // file identity.
    if (!device || !device->asUInt64() || !inode || !inode->asUInt64()) return corrupt("no file identity");
    const auto* readOnly = field("ReadOnly");
    const auto* scope = field("SecurityScope");
    // Both flags must be present as booleans; their values are then copied as they are, without
    // requiring true.
    if (!readOnly || !readOnly->asBool() || !scope || !scope->asBool()) return corrupt("no access flags");

    FolderBookmark bookmark;
    bookmark.macPath = *path->asString();
    bookmark.device = *device->asUInt64();
    bookmark.inode = *inode->asUInt64();
    bookmark.readOnly = *readOnly->asBool();
    bookmark.securityScope = *scope->asBool();
    return bookmark;
}

// ---- Grants -----------------------------------------------------------------

void WallpaperFolderGrant::stop() {
    // held_ makes stop safe to repeat: a second call, the destructor after stop, and a moved-from
    // grant all do nothing.
    if (!held_) return;
    held_ = false;
    // held_ is cleared even when the URL yields no file-system path; in that case no stop call is
    // made.
    if (auto path = folder_.fileSystemPath()) plat::files::stopAccessing(*path);
}

std::optional<WallpaperFolderGrant> resolveWallpaperFolderGrant(WallpaperFolderKind kind) {
    // Both URLs are needed before any file is read; a missing home folder makes both fail.
    auto bookmarkUrl = wallpaperFolderBookmarkURL(kind);
    auto expected = expectedWallpaperFolder(kind);
    if (!bookmarkUrl || !expected) return std::nullopt;
    const auto bookmarkPath = bookmarkUrl->fileSystemPath();
    if (!bookmarkPath) return std::nullopt;

    // Each step gives nothing on failure, so every kind of broken bookmark ends in no grant and no
    // error is reported.
    auto bytes = readBookmarkFile(*bookmarkPath);
    if (!bytes) return std::nullopt;
    auto bookmark = decodeFolderBookmark(*bytes);
    if (!bookmark) return std::nullopt;
    auto resolved = resolveBookmark(*bookmark);
    if (!resolved) return std::nullopt;
    // The consent counts for the folder it was given for only.
    if (!sameFolder(resolved->folder, *expected)) return std::nullopt;
    // Without the scope flag the bookmark is refused, even when it names the right folder.
    if (!resolved->securityScope) return std::nullopt;
    // Access starts only after every check has passed; from here on the grant owns it, and its
    // destructor stops it.
    if (!plat::files::startAccessing(resolved->path)) return std::nullopt;
    WallpaperFolderGrant grant(Url::fromFileSystemPath(resolved->path, true));
    // The rewrite runs after access has started and its result is discarded, so a failed rewrite
    // still returns the grant; the bookmark then stays stale and is rewritten on a later resolve.
    if (resolved->stale) (void)saveWallpaperFolderBookmark(resolved->folder, kind);
    return std::optional<WallpaperFolderGrant>(std::move(grant));
}

bool hasWallpaperFolderAccess(WallpaperFolderKind kind) {
    // The grant lives only inside this function, so access is stopped again on return; the call
    // may still rewrite a stale bookmark.
    auto grant = resolveWallpaperFolderGrant(kind);
    if (!grant) return false;
    const auto path = grant->folder().fileSystemPath();
    // Resolving is not enough on its own: the folder must also be listable, so a grant that does
    // not allow reading answers false.
    return path && plat::files::directoryEntries(*path).ok();
}

plat::Result<void> saveWallpaperFolderBookmark(const Url& folder, WallpaperFolderKind kind) {
    // The URL is standardized and reduced to a place: the real path is checked on disk, and the
    // macOS path is what the bookmark stores.
    auto place = placeOf(folder.standardized());
    if (!place) return place.error();
    // Links are not followed, so a link to a folder fails with ENOTDIR instead of being bookmarked
    // as its target.
    auto attributes = plat::files::attributes(place->realPath, plat::files::Links::noFollow);
    if (!attributes) return attributes.error();
    if (attributes->type != plat::files::FileType::folder)
        return plat::fileError(ENOTDIR, plat::FileOperation::read, place->realPath.string());
    // Device and inode are recorded now so that a later resolve can detect a recreated folder;
    // both access flags are always written as true.
    auto bytes = encodeFolderBookmark({place->macPath, attributes->device, attributes->inode, true, true});
    if (!bytes) return bytes.error();

    auto bookmarkUrl = wallpaperFolderBookmarkURL(kind);
    if (!bookmarkUrl) return bookmarkUrl.error();
    const auto bookmarkPath = bookmarkUrl->fileSystemPath();
    if (!bookmarkPath) return plat::Error::posix(EINVAL, bookmarkUrl->absoluteString());
    // The bookmark folder must exist before the atomic write, so it is created first with mode
    // 0700.
    if (auto made = plat::files::createDirectory(bookmarkPath->parent_path(), {0700, true}); !made)
        return made.error();
    // An exclusive 0600 temporary beside the file, renamed over it.
    return plat::files::writeFileAtomically(*bookmarkPath, *bytes, {0600, true});
}

// ---- Authorization ----------------------------------------------------------

WallpaperFolderPanelTexts wallpaperFolderPanelTexts(WallpaperFolderKind kind, PanelLanguage language) {
    // Every returned view points into a string literal, so the texts stay valid after this
    // function returns.
    const bool chinese = language == PanelLanguage::chinese;
    WallpaperFolderPanelTexts texts;
    if (kind == WallpaperFolderKind::wallpaperCache) {
        texts.title = chinese ? "授权读取壁纸缓存" : "Allow Wallpaper Cache Access";
        texts.message = chinese ? "确认 com.apple.wallpaper.caches 文件夹以读取壁纸缓存。"
                                : "Confirm the com.apple.wallpaper.caches folder to read cached wallpapers.";
    } else {
        texts.title = chinese ? "授权读取 Tahoe 壁纸视频" : "Allow Tahoe Wallpaper Video Access";
        texts.message =
            chinese ? "确认 Videos 文件夹以读取系统已下载的 Tahoe 壁纸视频。"
                    : "Confirm the Videos folder to read the Tahoe wallpaper videos downloaded by macOS.";
    }
    // The prompt and the failure title are shared by both kinds; only the title and the message
    // depend on the kind.
    texts.prompt = chinese ? "允许读取" : "Allow Reading";
    texts.failureTitle = chinese ? "无法保存壁纸文件夹授权" : "Could not save wallpaper folder access";
    return texts;
}

PanelLanguage preferredPanelLanguage() {
    // Reads the user's global AppleLanguages value; a missing value, a non-array or an empty array
    // falls back to English.
    const auto languages =
        plat::preferences::copyValue("AppleLanguages", plat::preferences::kAnyApplication,
                                     plat::preferences::User::current, plat::preferences::Host::any);
    const plat::plist::Array* list = languages ? languages->asArray() : nullptr;
    if (!list || list->empty()) return PanelLanguage::english;
    const std::string* first = list->front().asString();
    // Only the first language counts: a list starting with "zh-Hans" gives Chinese, while ["en",
    // "zh-Hans"] gives English, and so does a first element that is not a string.
    return first && first->starts_with("zh") ? PanelLanguage::chinese : PanelLanguage::english;
}

bool authorizeWallpaperFolder(WallpaperFolderKind kind, plat::ui::UserInterface& ui) {
    // An existing usable grant skips the panel and the alert entirely.
    if (hasWallpaperFolderAccess(kind)) return true;
    // The activation policy and the activation are set before either the panel or the failure
    // alert runs.
    ui.setActivationPolicy(plat::ui::ActivationPolicy::accessory);
    ui.activate(true);
    const WallpaperFolderPanelTexts texts = wallpaperFolderPanelTexts(kind, preferredPanelLanguage());
    auto expected = expectedWallpaperFolder(kind);

    // Every failure from here on shows the same alert, with the failure title and the kind's
    // message, and answers false.
    auto failed = [&] {
        ui.runAlert({std::string(texts.failureTitle), std::string(texts.message)});
        return false;
    };
    if (!expected) return failed();

    plat::ui::OpenPanelOptions panel;
    panel.title = texts.title;
    panel.message = texts.message;
    panel.prompt = texts.prompt;
    // The panel opens at the expected folder and accepts one existing folder only: no files, no
    // new folders and no multiple selection.
    panel.directory = *expected;
    panel.canChooseFiles = false;
    panel.canChooseDirectories = true;
    panel.canCreateDirectories = false;
    panel.allowsMultipleSelection = false;
    const plat::ui::OpenPanelAnswer answer = ui.runOpenPanel(panel);
    // A cancelled panel or an empty selection answers false without showing the failure alert.
    if (answer.response != plat::ui::ModalResponse::ok || answer.urls.empty()) return false;

    const Url& selected = answer.urls.front();
    plat::Result<void> saved = plat::success();
    // A selection other than the expected folder becomes an error so that it takes the same alert
    // path as a failed save; nothing is written for it.
    if (!sameFolder(selected, *expected))
        saved = plat::Error(std::string(plat::kCocoaErrorDomain), kFileReadInvalidFileName,
                            "Not the expected folder: " + selected.absoluteString());
    else
        saved = saveWallpaperFolderBookmark(selected, kind);
    // The error's details are not shown; the fixed failure alert is all the user sees.
    if (!saved) return failed();
    return true;
}

bool authorizeWallpaperFolder(WallpaperFolderKind kind) {
    return authorizeWallpaperFolder(kind, plat::ui::current());
}

} // namespace cantovela::staging
