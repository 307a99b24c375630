/*
 * Implements PlistManager: it reads and writes whole property-list files, and it builds or decodes
 * the small binary blobs kept inside them. Every dictionary write goes through
 * writeDictionaryValue, which makes the one-time backup, keeps the existing permission bits,
 * creates the folder and then writes atomically. restore and restoreSnapshot write the same atomic
 * way, from a backup file or from bytes that snapshot captured earlier. The blob builders compose
 * dictionaries and serialise them through createBinaryPlist, and the decoders parse with
 * readBinaryPlist and then look for known keys.
 */
#include "deskward/plist_manager.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include "deskward/plist_values.hpp"
#include "platform/core/encoding.hpp"
#include "platform/core/file_io.hpp"
#include "platform/files/files.hpp"
#include "platform/files/refusal.hpp"
#include "platform/plist/plist.hpp"

namespace deskward {

namespace fs = std::filesystem;
namespace files = plat::files;
namespace pl = plat::plist;

namespace {

// Blob errors carry this text where a file error carries a path, since a blob has no path.
constexpr std::string_view kBinaryData = "binary data";

// Links are followed, so a symlink to an existing file counts as existing and a dangling one does
// not.
bool fileExists(const fs::path& path) {
    return files::exists(path, files::Links::follow);
}

Url fileUrl(const fs::path& path) {
    return Url::fromFileSystemPath(path);
}

// Whether a URL can be formed from the text: not empty, no NUL, and every
// "%" starts an escape of two hex digits.
bool formsUrl(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') return false;
        if (text[i] != '%') continue;
        // Both escape digits must lie inside the text. For "a%2", i is 1 and i + 2 is 3, which is
        // not below the size 3, so the text fails. "a%2F" passes, and the next step skips the two
        // digits.
        if (i + 2 >= text.size() || plat::hexDigitValue(text[i + 1]) < 0 ||
            plat::hexDigitValue(text[i + 2]) < 0)
            return false;
        i += 2;
    }
    return true;
}

// Each byte goes through unsigned char, so bytes above 127 stay valid arguments to std::tolower.
std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// What a screen-saver configuration names: its module URL, or one of the
// names given by its "values".
struct Decoded {
    std::optional<Url> module;
    std::optional<std::string> name;
    std::optional<ScreensaverType> type;
};

// A module URL wins. Its name is the file stem, and its type is the case matching the lower-cased
// extension, so ".SAVER" is compared as "saver". An unmatched extension gives traditional. A
// "relative" that is not a string or fails formsUrl falls through to "values".
Decoded decodeScreensaver(const pl::Dictionary& top) {
    Decoded out;
    if (const pl::Dictionary* module = dictionaryAt(top, "module")) {
        if (const pl::Value* relative = module->find("relative")) {
            if (const std::string* text = relative->asString(); text && formsUrl(*text)) {
                const Url url = Url::parse(*text);
                out.module = url;
                out.name = urlStem(url);
                const auto type = screensaverTypeForExtension(lowercased(url.pathExtension()));
                out.type = type.value_or(ScreensaverType::traditional);
                return out;
            }
        }
    }
    // The keys are tried in this order, so a "values" holding both the generation count and
    // "appearance" decodes as Dynamic Desktop. A non-string "appearance" falls through to
    // "assetID". With none of the keys, name and type stay empty.
    const pl::Dictionary* values = dictionaryAt(top, "values");
    if (!values) return out;
    if (values->contains("legacyScreenSaverGenerationCount")) {
        out.name = "Dynamic Desktop";
        out.type = ScreensaverType::appExtension;
    } else if (const pl::Value* appearance = values->find("appearance");
               appearance && appearance->asString()) {
        out.name = "Sequoia Video (" + *appearance->asString() + ")";
        out.type = ScreensaverType::sequoiaVideo;
    } else if (values->contains("assetID")) {
        out.name = "Aerials (Apple)";
        out.type = ScreensaverType::sequoiaVideo;
    }
    return out;
}

} // namespace

// A function-local static, built once on the first call.
const PlistManager& PlistManager::shared() {
    static const PlistManager instance;
    return instance;
}

// Trailing slashes are dropped first, so "/a/b/" gives "/a/b.backup". The loop stops at one
// character, so "/" gives "/.backup".
fs::path PlistManager::backupPath(const fs::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return fs::path(text + ".backup");
}

// Existence is checked first so that a missing file is fileNotFound. Every other failure,
// including a top that is not a dictionary, is plistReadError.
plat::Result<pl::Dictionary> PlistManager::read(const fs::path& path) const {
    if (!fileExists(path)) return DeskwardError::fileNotFound(fileUrl(path)).toError();
    pl::ReadOptions options;
    options.maxBytes = kMaxFileBytes;
    auto value = pl::readFile(path, options);
    if (!value || !value->isDictionary())
        return DeskwardError::plistReadError(plat::macPathOfRealPath(path.string())).toError();
    return std::move(*value->asDictionary());
}

namespace {

// write() for a dictionary already held as a value, so that a caller giving
// its dictionary away is not copied.
plat::Result<void> writeDictionaryValue(const PlistManager& manager, const pl::Value& dictionary,
                                        const fs::path& path) {
    // New files get kNewFileMode. An existing file's mode masked with 07777 keeps its permission,
    // setuid, setgid and sticky bits and drops the file-type bits.
    files::AtomicWriteOptions options;
    options.mode = PlistManager::kNewFileMode;
    if (fileExists(path)) {
        // The one-time backup; an existing one (or any failure) is no reason
        // not to write.
        (void)manager.backup(path);
        if (auto attributes = files::attributes(path, files::Links::follow))
            options.mode = static_cast<mode_t>(attributes->mode & 07777);
    }
    const fs::path folder = path.parent_path();
    // An empty parent, as for a bare file name, means the current folder, so nothing is created.
    if (!folder.empty() && !fileExists(folder)) {
        if (auto made = files::createDirectory(folder); !made) return made.error();
    }
    const auto failed = [&path](const plat::Error& error) {
        return DeskwardError::plistWriteError(plat::macPathOfRealPath(path.string()) + ": " +
                                              localizedDescription(error))
            .toError();
    };
    auto bytes = pl::write(dictionary, pl::Format::binary);
    if (!bytes) return failed(bytes.error());
    if (auto written = files::writeFileAtomically(path, *bytes, options); !written)
        return failed(written.error());
    return plat::success();
}

} // namespace

// This overload copies the dictionary into a Value once; the rvalue overload below moves it
// instead.
plat::Result<void> PlistManager::write(const pl::Dictionary& dictionary, const fs::path& path) const {
    return writeDictionaryValue(*this, pl::Value(dictionary), path);
}

plat::Result<void> PlistManager::write(pl::Dictionary&& dictionary, const fs::path& path) const {
    return writeDictionaryValue(*this, pl::Value(std::move(dictionary)), path);
}

plat::Result<Url> PlistManager::backup(const fs::path& path) const {
    // The URL returned is the backup's, not the source's.
    const fs::path target = backupPath(path);
    if (!fileExists(path)) return DeskwardError::fileNotFound(fileUrl(path)).toError();
    if (auto copied = files::copyItem(path, target); !copied) return copied.error();
    return fileUrl(target);
}

// The written file takes the backup's permission bits, not the target's, and kNewFileMode when the
// backup's attributes cannot be read.
plat::Result<void> PlistManager::restore(const fs::path& backupFile, const fs::path& targetPath) const {
    if (!fileExists(backupFile)) return DeskwardError::fileNotFound(fileUrl(backupFile)).toError();
    files::AtomicWriteOptions options;
    options.mode = kNewFileMode;
    if (auto attributes = files::attributes(backupFile, files::Links::follow))
        options.mode = static_cast<mode_t>(attributes->mode & 07777);
    // A backup larger than kMaxFileBytes fails here, before the target is touched.
    auto bytes = plat::readFileBytes(backupFile, kMaxFileBytes);
    if (!bytes) return bytes.error();
    return files::writeFileAtomically(targetPath, *bytes, options);
}

plat::Result<std::optional<PlistManager::Snapshot>> PlistManager::snapshot(const fs::path& path) const {
    auto attributes = files::attributes(path, files::Links::follow);
    if (!attributes) {
        // Only ENOENT at the root of the error means "no file" and gives an empty result; other
        // attribute errors are returned.
        if (attributes.error().root().is(plat::kPosixErrorDomain, ENOENT)) return std::optional<Snapshot>();
        return attributes.error();
    }
    // The bounded read is the core's; it answers the files module's refusals
    // as the module's own reads do.
    for (const files::Call call : {files::Call::open, files::Call::read})
        if (const int refused = files::refusedError(call, path))
            return plat::fileError(refused, plat::FileOperation::read);
    auto bytes = plat::readFileBytes(path, kMaxFileBytes);
    if (!bytes) return bytes.error();
    return std::optional<Snapshot>(Snapshot{std::move(*bytes), attributes->mode & 07777u});
}

plat::Result<void> PlistManager::restoreSnapshot(const Snapshot& snapshot, const fs::path& path) const {
    files::AtomicWriteOptions options;
    // The mode is masked again because a Snapshot can be built by hand with any value.
    options.mode = static_cast<mode_t>(snapshot.mode & 07777u);
    return files::writeFileAtomically(path, snapshot.bytes, options);
}

plat::Result<std::string> PlistManager::calculateChecksum(const fs::path& path) const {
    if (!fileExists(path)) return DeskwardError::fileNotFound(fileUrl(path)).toError();
    // Only existence is checked here; hashing errors come back from the files module as they are.
    return files::sha256HexOfFile(path);
}

plat::Result<pl::Dictionary> PlistManager::readBinaryPlist(std::span<const std::uint8_t> data) const {
    pl::ReadOptions options;
    options.maxBytes = kMaxFileBytes;
    // The reader is not told a format, so text or XML property lists decode here as well.
    auto value = pl::read(data, options);
    if (!value || !value->isDictionary())
        return DeskwardError::plistReadError(std::string(kBinaryData)).toError();
    return std::move(*value->asDictionary());
}

plat::Result<plat::Bytes> PlistManager::createBinaryPlist(const pl::Dictionary& dictionary) const {
    auto bytes = pl::write(pl::Value(dictionary), pl::Format::binary);
    if (!bytes) return DeskwardError::plistWriteError(std::string(kBinaryData)).toError();
    return std::move(*bytes);
}

pl::Dictionary PlistManager::moduleConfiguration(const Url& moduleURL) {
    std::string relative = moduleURL.absoluteString();
    if (!relative.empty() && relative.back() == '/') relative.pop_back();
    return pl::Dictionary{{"module", pl::Dictionary{{"relative", pl::Value(std::move(relative))}}}};
}

// A fixed blob: it names no module, so every video saver gets the same configuration.
pl::Dictionary PlistManager::videoScreensaverConfiguration() {
    return pl::Dictionary{
        {"values", pl::Dictionary{{"appearance", pl::Value("automatic")},
                                  {"picker", pl::Dictionary{{"id", pl::Value(std::int64_t{0})}}}}}};
}

pl::Dictionary PlistManager::imageConfiguration(const Url& imageURL) {
    return pl::Dictionary{{"type", pl::Value("imageFile")},
                          {"url", pl::Dictionary{{"relative", pl::Value(imageURL.absoluteString())}}}};
}

// Built inside-out, so the result is {"values": {"style": {"picker": {"_0": {"id":
// rawValue(style)}}}}}.
pl::Dictionary PlistManager::wallpaperOptions(WallpaperStyle style) {
    pl::Dictionary id{{"id", pl::Value(rawValue(style))}};
    pl::Dictionary picker{{"_0", pl::Value(std::move(id))}};
    pl::Dictionary styleEntry{{"picker", pl::Value(std::move(picker))}};
    return pl::Dictionary{{"values", pl::Dictionary{{"style", pl::Value(std::move(styleEntry))}}}};
}

plat::Result<plat::Bytes> PlistManager::createScreensaverConfiguration(const Url& moduleURL,
                                                                       ScreensaverType type) const {
    switch (type) {
    case ScreensaverType::traditional:
    case ScreensaverType::appExtension:
        return createBinaryPlist(moduleConfiguration(moduleURL));
    case ScreensaverType::sequoiaVideo:
        return createBinaryPlist(videoScreensaverConfiguration());
    // These two kinds have no configuration: the result is success with empty bytes.
    case ScreensaverType::builtInMac:
    case ScreensaverType::defaultScreen:
        return plat::Bytes{};
    }
    // Reached only for a value outside the enum's cases.
    return plat::Bytes{};
}

plat::Result<plat::Bytes> PlistManager::createScreensaverConfiguration(const Url& moduleURL) const {
    const auto type = screensaverTypeForExtension(lowercased(moduleURL.pathExtension()));
    // An extension that no case has is treated like traditional.
    if (!type) return createBinaryPlist(moduleConfiguration(moduleURL));
    return createScreensaverConfiguration(moduleURL, *type);
}

plat::Result<std::optional<std::string>>
PlistManager::decodeScreensaverConfiguration(std::span<const std::uint8_t> data) const {
    auto top = readBinaryPlist(data);
    if (!top) return top.error();
    // Only the name is returned; the decoded type is dropped.
    return decodeScreensaver(*top).name;
}

plat::Result<PlistManager::DecodedScreensaver>
PlistManager::decodeScreensaverConfigurationWithType(std::span<const std::uint8_t> data) const {
    auto top = readBinaryPlist(data);
    if (!top) return top.error();
    const Decoded decoded = decodeScreensaver(*top);
    // A blob naming nothing gives an empty name with the default type, traditional.
    if (!decoded.name) return DecodedScreensaver{};
    return DecodedScreensaver{decoded.name, decoded.type.value_or(ScreensaverType::traditional)};
}

plat::Result<plat::Bytes> PlistManager::createWallpaperConfiguration(const Url& imageURL) const {
    return createBinaryPlist(imageConfiguration(imageURL));
}

plat::Result<std::optional<std::string>>
PlistManager::decodeWallpaperConfiguration(std::span<const std::uint8_t> data) const {
    auto top = readBinaryPlist(data);
    if (!top) return top.error();
    const pl::Dictionary* url = dictionaryAt(*top, "url");
    // A missing "url" or a non-string "relative" is an empty result, not an error; only unreadable
    // data fails.
    if (!url) return std::optional<std::string>();
    const pl::Value* relative = url->find("relative");
    if (!relative || !relative->asString()) return std::optional<std::string>();
    return std::optional<std::string>(*relative->asString());
}

plat::Result<plat::Bytes> PlistManager::createWallpaperOptions(WallpaperStyle style) const {
    return createBinaryPlist(wallpaperOptions(style));
}

} // namespace deskward
