/*
 * Tests IOSurface, a pixel buffer stored in a sealed memfd that starts with a 64-byte header.
 * create sizes, zeroes and seals a new surface. fromDescriptor maps an existing descriptor and
 * refuses, with a corrupt-file error, any file that is not a well-formed sealed surface. Mappings
 * are shown to share pixels across descriptors and across processes, and retain and release keep a
 * surface alive through a raw pointer. BitmapContext::wrap is tested drawing with cairo into
 * caller memory such as a surface's pixels.
 */
#include "platform/graphics/io_surface.hpp"

#include <cairo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/graphics/bitmap_context.hpp"
#include "support/temp_dir.hpp"

namespace {

using plat::IOSurface;
using plat::UniqueFd;

constexpr std::uint32_t kBGRA = IOSurface::kPixelFormatBGRA;

// The header a surface file starts with (see io_surface.hpp).
std::vector<std::uint8_t> header(std::uint32_t width, std::uint32_t height, std::uint32_t bytesPerElement,
                                 std::uint32_t bytesPerRow, std::uint32_t magic = 0x46534f49,
                                 std::uint32_t version = 1) {
    // The header is 64 zeroed bytes, starting with seven 32-bit words in native byte order: magic,
    // version, width, height, bytes per element, bytes per row and pixel format.
    std::vector<std::uint8_t> h(64, 0);
    const std::uint32_t words[] = {magic, version, width, height, bytesPerElement, bytesPerRow, kBGRA};
    std::memcpy(h.data(), words, sizeof words);
    return h;
}

// A memfd holding `bytes`, sealed against resizing unless asked not to.
UniqueFd memoryFile(const std::vector<std::uint8_t>& bytes, bool seal = true) {
    // MFD_ALLOW_SEALING is needed for F_ADD_SEALS below to succeed. Only grow and shrink are
    // sealed, leaving F_SEAL_SEAL unset.
    UniqueFd fd(::memfd_create("test-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (seal) {
        EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK), 0);
    }
    return fd;
}

std::vector<std::uint8_t> withRows(std::vector<std::uint8_t> h, std::size_t pixelBytes) {
    // pixelBytes counts the bytes after the header, filled with 0x5a so they are not zero; two
    // 16-byte rows need 32.
    h.resize(h.size() + pixelBytes, 0x5a);
    return h;
}

UniqueFd dupOf(int fd) {
    // The duplicate refers to the same open file but closes on exec, and handing it over leaves
    // the original descriptor with its surface.
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

bool refusedAsCorrupt(const plat::Result<std::shared_ptr<IOSurface>>& r) {
    // Only an error in kCocoaErrorDomain with this code counts as refused; any other failure makes
    // the check false.
    return !r.ok() && r.error().is(plat::kCocoaErrorDomain, 4864);
}

TEST(IOSurface, CreateMakesASealedZeroedSurface) {
    auto made = IOSurface::create(1024, 576, 4, kBGRA);
    ASSERT_TRUE(made.ok()) << made.error().debugDescription();
    auto& s = *made;
    EXPECT_EQ(s->width(), 1024u);
    EXPECT_EQ(s->height(), 576u);
    EXPECT_EQ(s->bytesPerElement(), 4u);
    // The row is 1024 * 4 = 4096 bytes, already a multiple of 16, so no padding is added.
    EXPECT_EQ(s->bytesPerRow(), 4096u);
    EXPECT_EQ(s->pixelFormat(), kBGRA);
    EXPECT_FALSE(s->isReadOnly());
    // The first and last rows are checked byte by byte, padding included.
    for (std::size_t y : {std::size_t{0}, std::size_t{575}})
        for (std::size_t x = 0; x < s->bytesPerRow(); ++x)
            ASSERT_EQ(s->baseAddress()[y * s->bytesPerRow() + x], 0);

    const int seals = ::fcntl(s->descriptor(), F_GET_SEALS);
    // F_SEAL_SEAL is also set, so no seal can be added afterwards.
    EXPECT_EQ(seals & (F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL), F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    EXPECT_NE(::ftruncate(s->descriptor(), 64), 0); // nobody can shrink it under a mapping

    // Rows are padded to 16 bytes.
    auto odd = IOSurface::create(3, 2, 1, 0);
    ASSERT_TRUE(odd.ok());
    EXPECT_EQ((*odd)->bytesPerRow(), 16u);
}

TEST(IOSurface, CreateRefusesUnusableSizes) {
    struct Case {
        std::size_t width, height, bytesPerElement;
    };
    for (const Case& c : {Case{0, 10, 4}, Case{10, 0, 4}, Case{IOSurface::kMaxSide + 1, 1, 4},
                          Case{1, IOSurface::kMaxSide + 1, 4}, Case{10, 10, 0}, Case{10, 10, 17}}) {
        auto made = IOSurface::create(c.width, c.height, c.bytesPerElement, kBGRA);
        EXPECT_FALSE(made.ok()) << c.width << "x" << c.height << " by " << c.bytesPerElement;
    }
}

TEST(IOSurface, SecondMappingSharesThePixels) {
    auto made = IOSurface::create(16, 8, 4, kBGRA);
    ASSERT_TRUE(made.ok());
    auto& first = *made;
    auto attached = IOSurface::fromDescriptor(dupOf(first->descriptor()));
    ASSERT_TRUE(attached.ok()) << attached.error().debugDescription();
    auto& second = *attached;
    EXPECT_EQ(second->width(), 16u);
    EXPECT_EQ(second->height(), 8u);
    EXPECT_EQ(second->bytesPerElement(), 4u);
    EXPECT_EQ(second->bytesPerRow(), first->bytesPerRow());
    EXPECT_EQ(second->pixelFormat(), kBGRA);

    // Row 7 is the last of 8, and byte 63 is the last byte of pixel 15. The writes go both ways
    // through the two mappings.
    first->baseAddress()[7 * first->bytesPerRow() + 63] = 0xab;
    EXPECT_EQ(second->baseAddress()[7 * second->bytesPerRow() + 63], 0xab);
    second->baseAddress()[0] = 0x11;
    EXPECT_EQ(first->baseAddress()[0], 0x11);

    // A read-only descriptor gives a read-only mapping of the same pixels.
    const std::string self = "/proc/self/fd/" + std::to_string(first->descriptor());
    auto readOnly = IOSurface::fromDescriptor(UniqueFd(::open(self.c_str(), O_RDONLY | O_CLOEXEC)));
    ASSERT_TRUE(readOnly.ok()) << readOnly.error().debugDescription();
    EXPECT_TRUE((*readOnly)->isReadOnly());
    const IOSurface& view = **readOnly;
    EXPECT_EQ(view.baseAddress()[7 * view.bytesPerRow() + 63], 0xab);
}

TEST(IOSurface, AnotherProcessDrawsIntoIt) {
    auto made = IOSurface::create(64, 32, 4, kBGRA);
    ASSERT_TRUE(made.ok());
    auto& surface = *made;
    // The child reports each failing step with its own exit code, 2 to 4. _exit skips atexit
    // handlers and static destructors in the child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child maps the inherited descriptor and draws with cairo.
        auto attached = IOSurface::fromDescriptor(dupOf(surface->descriptor()));
        if (!attached.ok()) ::_exit(2);
        auto& s = *attached;
        if (s->width() != 64 || s->height() != 32) ::_exit(3);
        auto context = plat::BitmapContext::wrap(s->baseAddress(), s->width(), s->height(), s->bytesPerRow());
        if (!context) ::_exit(4);
        cairo_set_source_rgb(context->context(), 0, 0, 1);
        cairo_paint(context->context());
        // The cairo context is released before the child exits.
        context.reset();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Blue in 32-bit little-endian words with alpha first: bytes B, G, R, A.
    const std::uint8_t* p = surface->baseAddress() + 31 * surface->bytesPerRow() + 63 * 4;
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[2], 0);
    EXPECT_EQ(p[3], 255);
}

TEST(IOSurface, RefusesFilesThatAreNotSealedSurfaces) {
    // A 4x2 surface with 4-byte elements and 16-byte rows, followed by exactly 32 pixel bytes.
    const auto good = withRows(header(4, 2, 4, 16), 32);
    ASSERT_TRUE(IOSurface::fromDescriptor(memoryFile(good)).ok()); // the baseline is accepted

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool seal = true;
    };
    // Each case breaks one rule of the baseline, for example 16 or 48 pixel bytes where the header
    // needs 32, or 17 * 4 = 68-byte rows.
    const Case cases[] = {
        {"unsealed", good, false},
        {"shorter than the header", std::vector<std::uint8_t>(40, 0)},
        {"header only", header(4, 2, 4, 16)},
        {"short IOSurface: one row missing", withRows(header(4, 2, 4, 16), 16)},
        {"longer than its header says", withRows(header(4, 2, 4, 16), 48)},
        {"bad magic", withRows(header(4, 2, 4, 16, 0x12345678), 32)},
        {"other version", withRows(header(4, 2, 4, 16, 0x46534f49, 2), 32)},
        {"zero width", withRows(header(0, 2, 4, 16), 32)},
        {"zero height", header(4, 0, 4, 16)},
        {"width over the cap", withRows(header(IOSurface::kMaxSide + 1, 1, 1, 16400), 16400)},
        {"no bytes per element", withRows(header(4, 2, 0, 16), 32)},
        {"17 bytes per element", withRows(header(4, 2, 17, 68), 136)},
        {"rows shorter than the pixels", withRows(header(4, 2, 4, 12), 24)},
        // Products that overflow 32 or 64 bits must not wrap to the file size.
        {"huge height", withRows(header(4, 0xffffffffu, 4, 16), 32)},
        {"huge rows", withRows(header(4, 2, 4, 0xfffffff0u), 32)},
    };
    for (const Case& c : cases) {
        auto r = IOSurface::fromDescriptor(memoryFile(c.bytes, c.seal));
        EXPECT_TRUE(refusedAsCorrupt(r)) << c.name;
    }

    // Descriptors of other kinds of file.
    EXPECT_TRUE(refusedAsCorrupt(IOSurface::fromDescriptor(UniqueFd())));
    cantovela::testing::TempDir dir("iosurface");
    const std::string path = (dir / "plain").string();
    // A regular file holding the same bytes that were accepted above is still refused.
    UniqueFd plain(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::write(plain.get(), good.data(), good.size()), static_cast<ssize_t>(good.size()));
    EXPECT_TRUE(refusedAsCorrupt(IOSurface::fromDescriptor(std::move(plain))));
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    // The write end stays open until the scope ends; only the read end is passed in.
    UniqueFd writeEnd(pipeEnds[1]);
    EXPECT_TRUE(refusedAsCorrupt(IOSurface::fromDescriptor(UniqueFd(pipeEnds[0]))));
}

TEST(IOSurface, RetainedReferenceKeepsTheSurfaceUntilReleased) {
    auto made = IOSurface::create(8, 8, 4, kBGRA);
    ASSERT_TRUE(made.ok());
    std::shared_ptr<IOSurface> surface = std::move(*made);
    std::weak_ptr<IOSurface> watch = surface;
    // The returned pointer holds its own reference. fromRetained reads it without giving it up,
    // and release drops it, after which the surface expires.
    void* reference = IOSurface::retain(surface);
    ASSERT_NE(reference, nullptr);
    surface.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(IOSurface::fromRetained(reference), watch.lock());
    IOSurface::release(reference);
    EXPECT_TRUE(watch.expired());

    // A null input gives null back, and releasing null must not crash.
    EXPECT_EQ(IOSurface::retain(nullptr), nullptr);
    EXPECT_EQ(IOSurface::fromRetained(nullptr), nullptr);
    IOSurface::release(nullptr);
}

TEST(BitmapContextWrap, DrawsIntoCallerMemoryAsLittleEndianPremultipliedFirst) {
    auto made = IOSurface::create(20, 10, 4, kBGRA);
    ASSERT_TRUE(made.ok());
    auto& s = *made;
    // The surface is locked for the drawing and unlocked only after the context is released.
    s->lock();
    auto context = plat::BitmapContext::wrap(s->baseAddress(), s->width(), s->height(), s->bytesPerRow());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->width(), 20u);
    EXPECT_EQ(context->height(), 10u);
    // Half-transparent red over the left half, in y-up points.
    context->useLowerLeftOrigin(1);
    cairo_set_source_rgba(context->context(), 1, 0, 0, 0.5);
    cairo_rectangle(context->context(), 0, 0, 10, 10);
    cairo_fill(context->context());
    auto image = context->makeImage();
    context.reset();
    s->unlock();

    // left is pixel 0 of row 5; right is pixel 15 of the same row, which stays untouched with
    // alpha 0.
    const std::uint8_t* left = s->baseAddress() + 5 * s->bytesPerRow();
    EXPECT_EQ(left[0], 0);             // blue
    EXPECT_EQ(left[1], 0);             // green
    EXPECT_NEAR(int(left[2]), 128, 1); // red, premultiplied
    EXPECT_NEAR(int(left[3]), 128, 1); // alpha
    const std::uint8_t* right = left + 15 * 4;
    EXPECT_EQ(right[3], 0);
    // The image of the same pixels is in RGBA order.
    ASSERT_NE(image, nullptr);
    // The image is taken before the context is released. In RGBA order, byte 0 is red at about 128
    // and byte 2 is blue at 0.
    EXPECT_NEAR(int(image->row(5)[0]), 128, 1);
    EXPECT_EQ(image->row(5)[2], 0);
}

TEST(BitmapContextWrap, RefusesUnusableMemory) {
    std::vector<std::uint8_t> memory(64 * 64 * 4);
    // Null memory, a zero side, a stride under 8 * 4 = 32 bytes, a stride that is not a multiple
    // of 4, and an over-cap width are each refused.
    EXPECT_EQ(plat::BitmapContext::wrap(nullptr, 8, 8, 32), nullptr);
    EXPECT_EQ(plat::BitmapContext::wrap(memory.data(), 0, 8, 32), nullptr);
    EXPECT_EQ(plat::BitmapContext::wrap(memory.data(), 8, 0, 32), nullptr);
    EXPECT_EQ(plat::BitmapContext::wrap(memory.data(), 8, 8, 28), nullptr); // under width * 4
    EXPECT_EQ(plat::BitmapContext::wrap(memory.data(), 8, 8, 34), nullptr); // not whole words
    EXPECT_EQ(
        plat::BitmapContext::wrap(memory.data(), plat::kMaxImageSide + 1, 1, 4 * (plat::kMaxImageSide + 1)),
        nullptr);
    // Rows longer than the pixels are fine.
    EXPECT_NE(plat::BitmapContext::wrap(memory.data(), 8, 8, 256), nullptr);
}

} // namespace
