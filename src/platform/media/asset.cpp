#include <cerrno>
#include <cmath>

#include <fcntl.h>
#include <unistd.h>

#include "platform/core/unique_fd.hpp"
#include "platform/media/internal.hpp"
#include "platform/lazy/lazy.hpp"

namespace plat::media {

using detail::mediaError;

std::shared_ptr<Asset> AssetAccess::make(int fd, const Limits& limits, const detail::Probe& probe) {
    std::shared_ptr<Asset> asset(new Asset());
    asset->fd_ = fd;
    asset->limits_ = limits;
    asset->videoStream_ = probe.videoStream;
    asset->duration_ = probe.duration;
    asset->natural_ = probe.natural;
    asset->rotation_ = probe.rotation;
    asset->frameRate_ = probe.frameRate;
    asset->codec_ = probe.codec;
    return asset;
}

Asset::~Asset() {
    if (fd_ >= 0) ::close(fd_);
}

Result<AssetRef> Asset::open(int fd, const Limits& limits) {
    if (fd < 0) return mediaError(MediaError::invalidArgument, "no descriptor");
    if (limits.maxSide <= 0 || limits.maxPixels <= 0 || limits.maxStreams == 0 ||
        limits.maxPacketBytes == 0 || limits.maxPacketsPerFrame == 0 || !(limits.maxDurationSeconds > 0))
        return mediaError(MediaError::invalidArgument, "limits of 0");
    // The asset's own descriptor of the same open file, so the caller's may
    // close without another file taking its number under us.
    UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own) {
        const int err = errno;
        return mediaError(MediaError::unreadable, "cannot duplicate the descriptor",
                          std::make_shared<const Error>(Error::posix(err)));
    }
    if (auto loaded = lazy::load(lazy::Library::media); !loaded)
        return mediaError(MediaError::decodeFailed, "the video decoder cannot be loaded",
                          std::make_shared<const Error>(loaded.error()));
    const auto deadline = std::chrono::steady_clock::now() + limits.probeTimeout;
    auto demuxer = detail::Demuxer::open(own.get(), limits, deadline);
    if (!demuxer) return demuxer.error();
    return AssetRef(AssetAccess::make(own.release(), limits, demuxer.value()->probe()));
}

} // namespace plat::media
