#pragma once
// Small helpers for compositor pixel checks.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>

#include "platform/graphics/compositor.hpp"
#include "platform/graphics/layer.hpp"
#include "platform/graphics/transaction.hpp"
#include "support/pixels.hpp"

namespace render_support {

using cantovela::testing::Rgba;

// Pixel (x, y) of an image with y counted from the bottom row, as layers count.
inline Rgba at(const plat::Image& image, std::size_t x, std::size_t yFromBottom) {
    return cantovela::testing::pixel(image, x, image.height() - 1 - yFromBottom);
}

// Publishes the tree and renders it at scale 1 into a width x height image.
inline plat::ImageRef render(plat::Compositor& c, const plat::LayerRef& root, std::size_t width,
                             std::size_t height, double scale = 1) {
    plat::Transaction::flush();
    auto image = c.renderImage(root->committedTree(), width, height, scale);
    EXPECT_TRUE(image.ok());
    return image.ok() ? *image : nullptr;
}

inline plat::ImageRef render(const plat::LayerRef& root, std::size_t width, std::size_t height,
                             double scale = 1) {
    plat::Compositor c;
    return render(c, root, width, height, scale);
}

// A root covering (0, 0, w, h) with its origin at the buffer's lower left.
inline plat::LayerRef makeRoot(double w, double h) {
    auto root = plat::Layer::make();
    root->setFrame({0, 0, w, h});
    return root;
}

inline plat::LayerRef solid(plat::Rect frame, plat::Color color) {
    auto l = plat::Layer::make();
    l->setFrame(frame);
    l->setBackgroundColor(color);
    return l;
}

inline bool near(const Rgba& p, const Rgba& q, int tolerance = 2) {
    return std::abs(p.r - q.r) <= tolerance && std::abs(p.g - q.g) <= tolerance &&
           std::abs(p.b - q.b) <= tolerance && std::abs(p.a - q.a) <= tolerance;
}

inline constexpr Rgba kRed{255, 0, 0, 255};
inline constexpr Rgba kGreen{0, 255, 0, 255};
inline constexpr Rgba kBlue{0, 0, 255, 255};
inline constexpr Rgba kClear{0, 0, 0, 0};

} // namespace render_support
