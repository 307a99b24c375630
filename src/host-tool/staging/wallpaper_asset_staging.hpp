#pragma once
// Staged copies and video posters. Every picture or video shown under the
// card is copied into the staging folder under a name derived from its
// source's path, size and modification time, so an unchanged source stages
// to the same name again and the earlier copy is kept. Each staged video gets
// a PNG poster beside it, drawn once.
//
// The source is opened once and everything about it (kind, size, time) comes
// from that descriptor, so a path swapped for a FIFO, a device or another file
// between the checks and the copy can neither hang the copy nor give the
// copy a name that lies about its content. Copies and posters are written to
// an exclusively created 0600 temporary that is synced and then moved into
// place without replacing anything.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/background/wallpaper_background.hpp"
#include "platform/core/result.hpp"
#include "platform/graphics/image.hpp"
#include "platform/machine/url.hpp"
#include "platform/plist/value.hpp"

namespace cantovela::staging {

using background::WallpaperBackground;
using plat::machine::Url;

// Source sizes accepted, in bytes (inclusive; at least 1).
inline constexpr std::uint64_t kMaxImageBytes = 268'435'456;   // 256 MiB
inline constexpr std::uint64_t kMaxVideoBytes = 4'294'967'296; // 4 GiB

// Longest poster side, in pixels.
inline constexpr int kAerialPosterSide = 4096;
inline constexpr int kVideoPosterSide = 1440;
// The poster rule's version, part of an aerial poster's name.
inline constexpr std::string_view kAerialPosterRule = "aerial-4096-v1";
inline constexpr std::string_view kPreviewSuffix = ".preview.png";

// How long a poster's first frame may take.
inline constexpr std::chrono::milliseconds kPosterFrameTimeout{10'000};

// The Cocoa codes this module raises itself (domain plat::kCocoaErrorDomain).
inline constexpr std::int64_t kFileReadUnknown = 256;  // no poster frame in time
inline constexpr std::int64_t kFileReadTooLarge = 263; // not a regular file, empty, over the limit
inline constexpr std::int64_t kFileWriteUnknown = 512; // the poster PNG cannot be written

// ---- Names --------------------------------------------------------------------

// A modification time (seconds since 1970) as the content key writes it: the
// shortest decimal text that reads back as the same double, never with an
// exponent, always with a fractional part ("1700000000.0", "-1.5",
// "0.0000001"). 0 (and a non-finite value, which no file has) gives "0.0".
std::string modificationTimeText(double secondsSince1970);

// "<macOS path>|<size>|<time text>".
std::string contentKey(std::string_view macPath, std::uint64_t size, double secondsSince1970);

// The SHA-256 hex of the key, ".", and the path's extension in lower case
// (ASCII letters; other bytes kept); a path without an extension gives a name
// ending in ".".
plat::Result<std::string> stagedAssetName(std::string_view contentKey, std::string_view sourcePath);

// Whether the display's choice is a system aerial or default video: its
// "Provider" is "default" or "com.apple.wallpaper.choice.aerials".
bool isAerialChoice(const std::optional<plat::plist::Dictionary>& choice);

// An aerial video's poster: the source identity of {"asset": file, "poster":
// kAerialPosterRule} and ".png"; any other video's: file + kPreviewSuffix.
plat::Result<std::string> videoPosterName(std::string_view file, bool aerial);

// ---- Staging ------------------------------------------------------------------

// A seam for tests: called after the copy's bytes are written and before the
// source is checked again (a test changes the source here).
struct AssetStagingOptions {
    std::function<void()> afterCopy{};
};

// Copies the source (a file URL: a macOS path, or a real path under the
// machine root) into the folder `into` (a real folder) under its staged
// name, and returns the entry {kind, file: name, scaling}.
// 1. Links in the source are resolved inside the machine root; the name's
//    path is the resolved macOS path.
// 2. The resolved file is opened once (O_NONBLOCK, O_NOFOLLOW) through the
//    protected-folder check; kind, size and time come from that descriptor.
// 3. Not a regular file, empty, or over the kind's limit: Cocoa 263, at once.
// 4. When the name exists in the folder it is taken without reading it.
// 5. Otherwise the descriptor's first `size` bytes are copied into a 0600
//    temporary, the source is checked again (a changed size or time fails
//    with Cocoa 256 and the temporary removed), the temporary is synced and
//    moved to the name without replacing; a name that appeared meanwhile
//    (another run staged the same source) is taken.
// Open, copy and move errors pass unchanged (a full disk stays Cocoa 640);
// the temporary never outlives the call.
plat::Result<WallpaperBackground> stageAsset(const Url& source, WallpaperBackground::Kind kind,
                                             WallpaperBackground::Scaling scaling, const Url& into,
                                             const AssetStagingOptions& options = {});

// The poster frame timeout used when a call passes none: kPosterFrameTimeout
// unless set (tests shorten it). Thread-safe.
std::chrono::milliseconds posterFrameTimeout();
void setPosterFrameTimeout(std::chrono::milliseconds timeout);

// Gives a staged video entry its poster in `directory` (a real folder):
// aerialVideo true for an aerial or default choice, absent otherwise; the
// poster named by videoPosterName, at most kAerialPosterSide or
// kVideoPosterSide pixels on its longest side. An existing poster is kept
// unchanged. Otherwise the video's first frame (posterFrame) is written as
// PNG to a 0600 temporary (Cocoa 512 when that fails), synced and moved to
// the name without replacing (a poster that appeared meanwhile is taken).
// An entry whose file is no plain name fails with Cocoa 256.
plat::Result<WallpaperBackground>
stageVideoPoster(WallpaperBackground entry, const std::optional<plat::plist::Dictionary>& choice,
                 const Url& directory, std::optional<std::chrono::milliseconds> frameTimeout = {});

// The video's frame at time zero with its display-matrix turn applied, fitted
// inside a square of maxDimension pixels, never enlarged. The decode is
// stopped when the timeout (posterFrameTimeout() when absent) runs out, and
// the call then fails with Cocoa 256; file and media errors pass unchanged.
plat::Result<plat::ImageRef> posterFrame(const Url& of, int maxDimension,
                                         std::optional<std::chrono::milliseconds> timeout = {});

// Removes the item at the URL (never following a link); errors are dropped.
void removeItemQuietly(const Url& url);

} // namespace cantovela::staging
