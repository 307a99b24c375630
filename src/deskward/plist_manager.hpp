#pragma once
// The library's reader and writer of property-list files (the wallpaper
// index above all) and of the small property-list blobs the index keeps in
// its entries: a choice's "Configuration" and a content's
// "EncodedOptionValues".
//
// Files are written whole: the bytes go to a temporary in the file's folder
// that is synced and renamed over the file, keeping the file's permission
// bits, so a crash or a full disk leaves the old file or the new one. Before
// the first write over an existing file, a ".backup" copy is made once (a
// later write never renews it); the copy, too, is made under a temporary
// name and linked into place without replacing, so no half-copied backup
// can exist. A restore copies the backup to a temporary beside the target
// and renames it over the target, so a failed restore leaves the target as
// it was.
//
// Reads are bounded by the property-list reader's caps (kMaxFileBytes); a
// larger file is plistReadError. Checksums stream the file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "deskward/errors.hpp"
#include "deskward/models.hpp"
#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"
#include "platform/plist/value.hpp"

namespace deskward {

class PlistManager {
  public:
    // Largest property-list file read, and largest backup restored.
    static constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;
    // Permission bits of a file the first write creates.
    static constexpr unsigned kNewFileMode = 0644;

    // The one instance the library uses.
    static const PlistManager& shared();

    // The dictionary at the top of the file. fileNotFound without a file;
    // plistReadError (the path) when it cannot be read or parsed or is not a
    // dictionary.
    plat::Result<plat::plist::Dictionary> read(const std::filesystem::path& path) const;

    // Writes the dictionary in the binary format. The backup is attempted
    // first when a file exists (its failure ignored); a missing folder chain
    // is created (its error passed on unchanged); a failed serialisation or
    // write is plistWriteError ("<path>: <description>").
    plat::Result<void> write(const plat::plist::Dictionary& dictionary,
                             const std::filesystem::path& path) const;
    // The same for a dictionary the caller gives away (no copy of it).
    plat::Result<void> write(plat::plist::Dictionary&& dictionary, const std::filesystem::path& path) const;

    // Copies the file to "<path>.backup" and gives that file's URL.
    // fileNotFound without a file; the copy's error unchanged (an existing
    // backup: Cocoa 516).
    plat::Result<Url> backup(const std::filesystem::path& path) const;

    // Puts a copy of the backup in place of the target; the backup stays.
    // fileNotFound (the backup's URL) without a backup; read and write
    // errors unchanged, the target then untouched.
    plat::Result<void> restore(const std::filesystem::path& backupPath,
                               const std::filesystem::path& targetPath) const;

    // 64 lower-case hex digits of the file's SHA-256. fileNotFound without a
    // file; read errors unchanged.
    plat::Result<std::string> calculateChecksum(const std::filesystem::path& path) const;

    // "<path>.backup".
    static std::filesystem::path backupPath(const std::filesystem::path& path);

    // A file's bytes and permission bits as they were when taken, to put
    // that very content back later.
    struct Snapshot {
        plat::Bytes bytes;
        unsigned mode = kNewFileMode;
    };
    // The file as it is now; nothing when there is no file. Read errors
    // unchanged (a file larger than kMaxFileBytes: POSIX EFBIG).
    plat::Result<std::optional<Snapshot>> snapshot(const std::filesystem::path& path) const;
    // Puts the snapshot's bytes and permission bits in place of the file the
    // way write() does (a temporary renamed over it), so a failure leaves
    // the file as it was. Creates no folder and touches no backup.
    plat::Result<void> restoreSnapshot(const Snapshot& snapshot, const std::filesystem::path& path) const;

    // ---- Blobs ----

    // A property list of any format whose top is a dictionary, else
    // plistReadError("binary data").
    plat::Result<plat::plist::Dictionary> readBinaryPlist(std::span<const std::uint8_t> data) const;
    // The binary format; plistWriteError("binary data") on failure.
    plat::Result<plat::Bytes> createBinaryPlist(const plat::plist::Dictionary& dictionary) const;

    // By the URL's lower-cased extension: the kind's configuration, the
    // module configuration for an extension no kind has.
    plat::Result<plat::Bytes> createScreensaverConfiguration(const Url& moduleURL) const;
    plat::Result<plat::Bytes> createScreensaverConfiguration(const Url& moduleURL,
                                                             ScreensaverType type) const;

    // The screen saver a configuration names, or nothing.
    plat::Result<std::optional<std::string>>
    decodeScreensaverConfiguration(std::span<const std::uint8_t> data) const;
    struct DecodedScreensaver {
        std::optional<std::string> name;
        ScreensaverType type = ScreensaverType::traditional;
        friend bool operator==(const DecodedScreensaver&, const DecodedScreensaver&) = default;
    };
    plat::Result<DecodedScreensaver>
    decodeScreensaverConfigurationWithType(std::span<const std::uint8_t> data) const;

    plat::Result<plat::Bytes> createWallpaperConfiguration(const Url& imageURL) const;
    // "url" / "relative" as stored, or nothing.
    plat::Result<std::optional<std::string>>
    decodeWallpaperConfiguration(std::span<const std::uint8_t> data) const;
    plat::Result<plat::Bytes> createWallpaperOptions(WallpaperStyle style) const;

    // The four blobs as dictionaries.
    static plat::plist::Dictionary moduleConfiguration(const Url& moduleURL);
    static plat::plist::Dictionary videoScreensaverConfiguration();
    static plat::plist::Dictionary imageConfiguration(const Url& imageURL);
    static plat::plist::Dictionary wallpaperOptions(WallpaperStyle style);
};

} // namespace deskward
