#pragma once
// A picture the bundle ships, decoded on first use and kept for the life of
// the process. A file the decoder refuses stays without a picture; any other
// failure (no such resource yet, a file that cannot be read now, a decoder
// whose library cannot be loaded yet) is tried again on a call a second or
// more after it.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/core/clock.hpp"
#include "platform/graphics/image.hpp"

namespace cantovela::card {

class BundledImage final {
  public:
    using Locate = std::function<std::optional<std::filesystem::path>()>;

    // `locate` finds the file (nothing when there is none); `clock` spaces
    // the tries and must outlive the object.
    explicit BundledImage(Locate locate, const plat::Clock& clock = plat::systemClock())
        : locate_(std::move(locate)), clock_(clock) {}

    // The picture, or null. Any thread; a decode holds the other callers.
    plat::ImageRef get();

  private:
    std::mutex mutex_;
    const Locate locate_;
    const plat::Clock& clock_;
    plat::ImageRef image_;
    bool refused_ = false;
    std::optional<double> failedAt_;
};

} // namespace cantovela::card
