// Remote-context files as the system's own contexts write them: none
// shown, drawn frames at two scales, a superseded file, a layer too large
// to draw, a layer without pixels.
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz/seeds/seeds.hpp"
#include "platform/core/log.hpp"
#include "platform/graphics/layer.hpp"
#include "platform/graphics/remote_context.hpp"
#include "platform/graphics/transaction.hpp"

namespace cantovela::fuzz_seeds {

namespace {

// Reads the whole file from offset 0 by its fstat size. A failed stat, an empty file or a short
// read gives empty bytes.
std::vector<std::uint8_t> fileOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return {};
    return bytes;
}

// Finds the context's surface file by its id; with none, the result is empty bytes.
std::vector<std::uint8_t> currentFile(const plat::RemoteContext& context) {
    auto fd = plat::RemoteContext::surfaceFile(context.contextId());
    return fd ? fileOf(fd->get()) : std::vector<std::uint8_t>{};
}

} // namespace

Seeds remoteContextHeaders() {
    plat::LogCapture quiet; // the too-large layer is logged
    Seeds seeds;
    // Empty bytes mean nothing was read, so no seed is added for them.
    auto add = [&](std::string name, std::vector<std::uint8_t> bytes) {
        if (!bytes.empty()) seeds.emplace_back(std::move(name), std::move(bytes));
    };

    auto context = plat::RemoteContext::create({1, 2});
    if (!context) return seeds;
    // Read before any layer is set.
    add("no-layer", currentFile(*context));

    auto root = plat::Layer::make();
    auto sub = plat::Layer::make();
    {
        // Each change is made inside a TransactionScope and followed by drain() before the file is
        // read.
        plat::TransactionScope t;
        root->setFrame({0, 0, 6, 4});
        root->setBackgroundColor(plat::Color::rgb(0.2, 0.4, 0.8));
        sub->setFrame({1, 1, 3, 2});
        sub->setBackgroundColor(plat::Color::white(0.5));
        root->addSublayer(sub);
        context->setLayer(root);
    }
    context->drain();
    // This descriptor is taken after the first drawing and kept. Read again after the resize, it
    // gives the superseded seed.
    auto fd = plat::RemoteContext::surfaceFile(context->contextId());
    add("drawn-6x4", currentFile(*context));
    {
        plat::TransactionScope t;
        sub->setOpacity(0.25f);
    }
    context->drain();
    add("drawn-6x4-flipped", currentFile(*context));
    {
        plat::TransactionScope t;
        root->setFrame({0, 0, 5, 3});
    }
    context->drain();
    if (fd) add("superseded", fileOf(fd->get()));
    add("resized-5x3", currentFile(*context));
    {
        plat::TransactionScope t;
        // Width 8193 is the too-large case; the zero width after it gives no-pixels.
        root->setFrame({0, 0, 8193, 3});
    }
    context->drain();
    add("too-large", currentFile(*context));
    {
        plat::TransactionScope t;
        root->setFrame({0, 0, 0, 3});
    }
    context->drain();
    add("no-pixels", currentFile(*context));
    // The layer is removed without a drain before this read.
    context->setLayer(nullptr);
    add("layer-removed", currentFile(*context));

    // A second context, created with 2 as its first argument, draws a 3x2 half-transparent layer
    // with rounded corners for scale-2.
    auto scaled = plat::RemoteContext::create({2, {}});
    if (scaled) {
        auto layer = plat::Layer::make();
        {
            plat::TransactionScope t;
            layer->setFrame({0, 0, 3, 2});
            layer->setBackgroundColor(plat::Color::rgb(1, 0, 0, 0.5));
            layer->setCornerRadius(1);
            scaled->setLayer(layer);
        }
        scaled->drain();
        add("scale-2", currentFile(*scaled));
    }
    return seeds;
}

} // namespace cantovela::fuzz_seeds
