// Remote-context files as a reader maps them from another process: the
// header parser, and the view over a real sealed memory file holding the
// same bytes. Whatever is accepted keeps the layout's limits and copies
// exactly its front buffer.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "platform/graphics/remote_context.hpp"

namespace {

// Larger inputs only slow the run; the parser sees them all the same.
constexpr std::size_t kMaxMappedBytes = std::size_t{1} << 20;

} // namespace

void cantovela::fuzz::remote_context_header(Input data) {
    const auto header = plat::parseRemoteContextHeader(data.data(), data.size(), data.size());
    if (header) {
        const auto& h = *header;
        require(h.width <= plat::RemoteContext::kMaxSide && h.height <= plat::RemoteContext::kMaxSide,
                "sides within the cap");
        require((h.width == 0) == (h.height == 0), "both sides or neither");
        require(h.width == 0 ? h.bytesPerRow == 0 : h.bytesPerRow >= std::size_t(h.width) * 4,
                "rows hold the pixels");
        require(h.front <= 1 && (h.flags & ~7u) == 0, "front index and flags known");
        require(data.size() == plat::kRemoteContextHeaderSize + 2 * std::size_t(h.bytesPerRow) * h.height,
                "the file is exactly the header and two buffers");
        require(!plat::parseRemoteContextHeader(data.data(), data.size(), data.size() + 1),
                "another file size is refused");
    }
    if (data.size() > kMaxMappedBytes) return;

    // The same bytes in a sealed memory file. The sequence is made even: an
    // odd one only makes the reader wait for a writer that is not there.
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    if (bytes.size() > 32) bytes[32] &= 0xfe;
    plat::UniqueFd fd(::memfd_create("fuzz-context", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return;
    if (!bytes.empty() && ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return;
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK) != 0) return;
    auto view = plat::RemoteContextView::map(std::move(fd));
    require(view.ok() == header.ok(), "the view accepts exactly the files the parser accepts");
    if (!view) return;
    auto frame = view->copyFrontBuffer();
    require(frame.ok(), "an accepted file with no writer copies at once");
    const auto& h = *header;
    require(frame->width == h.width && frame->height == h.height && frame->displayId == h.displayId &&
                frame->flags == h.flags,
            "the frame carries the header's fields");
    require(frame->pixels.size() == std::size_t(h.width) * h.height * 4, "the frame holds its pixels");
    const std::uint8_t* front =
        bytes.data() + plat::kRemoteContextHeaderSize + std::size_t(h.front) * h.bytesPerRow * h.height;
    for (std::size_t y = 0; y < h.height; ++y)
        require(std::memcmp(frame->pixels.data() + y * h.width * 4, front + y * h.bytesPerRow, h.width * 4) ==
                    0,
                "the frame is the front buffer");
}
