#pragma once
// The code-signing state of running processes, in the shape of the kernel's
// code-signing queries: status flags and the team and signing identifier
// blobs.
//
// A process's executable is read through /proc/<pid>/exe and its signature
// block checked (signing.hpp) against the trust store (trust_store.hpp):
//   kStatusSigned  the executable carries a signature block
//   kStatusValid   the signature verifies and its key is a trusted key of the
//                  block's team, and the signer did not declare it ad hoc
//   kStatusAdhoc   the signature verifies but its key is not trusted for the
//                  team (or the signer declared it ad hoc)
// A block whose signature does not verify, or that cannot be read, is signed
// but neither valid nor ad hoc.
//
// Results are cached by the executable's device, inode, size, modification
// time and change time, so checking an unchanged executable again costs no
// hashing. Files changed within the last two seconds are not cached: their
// times may not yet tell a further change apart.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <sys/types.h>

#include "platform/core/clock.hpp"
#include "platform/core/result.hpp"
#include "platform/identity/audit_token.hpp"
#include "platform/identity/signing.hpp"

namespace plat::identity {

inline constexpr std::uint32_t kStatusValid = 0x1;
inline constexpr std::uint32_t kStatusAdhoc = 0x2;
inline constexpr std::uint32_t kStatusSigned = 1u << 29;

// An identifier blob: an 8-byte header (magic, then total length, both
// big-endian) and the NUL-terminated string.
inline constexpr std::uint32_t kBlobMagic = 0xFADE7171;
inline constexpr std::size_t kBlobHeaderSize = 8;

enum class CodeSigningOperation : int {
    status = 0,             // 4 bytes: the status flags in host byte order
    signingIdentifier = 11, // identifier blob
    teamIdentifier = 14,    // identifier blob
};

struct CodeSigningInfo {
    std::uint32_t status = 0;
    std::string teamIdentifier;    // empty when unsigned or unreadable
    std::string signingIdentifier; // empty when unsigned or unreadable

    friend bool operator==(const CodeSigningInfo&, const CodeSigningInfo&) = default;
};

// The status and identifiers a file signature stands for (consults the trust
// store).
CodeSigningInfo signingInfoFor(const FileSignature& signature);

// The signing information of an executable file (cached like a process's).
Result<CodeSigningInfo> fileSigningInfo(const std::filesystem::path& file);

// The signing information of a running process. With a token, the token must
// name pid and the process must still be the one the token was made for
// (start time); otherwise ESRCH. The executable is opened before the token is
// checked, so a pid reused in between is caught. Errors: ESRCH for a process
// that is gone (or pid <= 0), EACCES when its executable cannot be opened
// (another user's process), or the errno of a failed read.
Result<CodeSigningInfo> processSigningInfo(pid_t pid, const AuditToken* token);

// One kernel-style query into buffer. The status needs at least 4 bytes,
// otherwise EINVAL. A blob needs at least the 8-byte header, otherwise ERANGE;
// a blob longer than the buffer is cut to it while its length field keeps the
// full length. Unsigned code gives an empty string. Process errors as
// processSigningInfo().
Result<void> codeSigningQuery(pid_t pid, CodeSigningOperation operation, const AuditToken* token,
                              std::span<std::uint8_t> buffer);

// Writes the blob of text into buffer as codeSigningQuery() does.
Result<void> writeIdentifierBlob(std::string_view text, std::span<std::uint8_t> buffer);

// Forgets every cached signature (for benchmarks and tests).
void clearSignatureCache();
inline constexpr std::size_t kSignatureCacheCapacity = 256;
std::size_t signatureCacheSize();
// The clock that decides whether a file's last change is long enough past to
// cache it; null restores the system clock. For tests.
void setSignatureCacheClock(const Clock* clock);

} // namespace plat::identity
