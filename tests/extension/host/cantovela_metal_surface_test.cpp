// The native Metal surface against a recording table of the renderer
// functions and a manual uptime clock: layer set-up, resize, the hidden
// period and drawable retirement, draw and release.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extension/host/cantovela_metal_surface.hpp"
#include "platform/core/clock.hpp"

namespace cantovela::host {
namespace {

using namespace std::chrono_literals;

// Every call the surface makes, with the answers the test scripts.
class RecordingRenderer {
  public:
    struct Call {
        std::string name;
        void* handle = nullptr;
        void* layer = nullptr;
        float width = 0, height = 0, scale = 0;
        bool mirror = false;
        const float* luminance = nullptr;
        std::size_t count = 0;
        float dimming = 0;
    };

    // What create answers: a handle, or null.
    bool creates = true;
    bool accepts_resize = true;
    bool draw_answer = true;
    // Answers of retire_drawables in order; true once they run out.
    std::deque<bool> retire_answers;

    std::vector<Call> calls;

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const Call& c : calls)
            out.push_back(c.name);
        return out;
    }
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const Call& c : calls)
            n += c.name == name;
        return n;
    }

    void* handle() { return &handle_; }

    MetalRendererFunctions table() {
        MetalRendererFunctions t;
        t.create = [this](void* layer, float w, float h, float s) -> void* {
            calls.push_back({.name = "create", .layer = layer, .width = w, .height = h, .scale = s});
            return creates ? handle() : nullptr;
        };
        t.resize = [this](void* handle, float w, float h) {
            calls.push_back({.name = "resize", .handle = handle, .width = w, .height = h});
            return accepts_resize;
        };
        t.draw = [this](void* handle, bool mirror, const float* luminance, std::size_t count, float dimming) {
            calls.push_back({.name = "draw",
                             .handle = handle,
                             .mirror = mirror,
                             .luminance = luminance,
                             .count = count,
                             .dimming = dimming});
            return draw_answer;
        };
        t.retire_drawables = [this](void* handle) {
            calls.push_back({.name = "retire", .handle = handle});
            if (retire_answers.empty()) return true;
            const bool answer = retire_answers.front();
            retire_answers.pop_front();
            return answer;
        };
        t.destroy = [this](void* handle) { calls.push_back({.name = "destroy", .handle = handle}); };
        return t;
    }

  private:
    int handle_ = 0;
};

class MetalSurfaceTest : public ::testing::Test {
  protected:
    std::unique_ptr<CantovelaMetalSurface> make(plat::Rect frame = {10, 20, 2000, 500}, double scale = 2) {
        return CantovelaMetalSurface::make(frame, scale, clock_, renderer_.table());
    }
    void advance(std::chrono::milliseconds d) { clock_.advance(d); }

    RecordingRenderer renderer_;
    plat::ManualClock clock_;
};

TEST_F(MetalSurfaceTest, CreationSetsUpTheLayerAndPassesPoints) {
    auto surface = make({10, 20, 2000, 500}, 2);
    ASSERT_TRUE(surface);
    const auto& layer = surface->layer();
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->pixelFormat(), plat::MetalPixelFormat::bgra8Unorm);
    EXPECT_FALSE(layer->isOpaque());
    EXPECT_TRUE(layer->framebufferOnly());
    EXPECT_EQ(layer->maximumDrawableCount(), 2u);
    EXPECT_EQ(layer->contentsScale(), 2.0);
    EXPECT_EQ(layer->frame(), plat::Rect(10, 20, 2000, 500));
    EXPECT_EQ(layer->drawableSize(), plat::Size(4000, 1000));

    ASSERT_EQ(renderer_.names(), std::vector<std::string>{"create"});
    const auto& create = renderer_.calls[0];
    EXPECT_EQ(create.layer, layer.get());
    EXPECT_EQ(create.width, 2000.0f);
    EXPECT_EQ(create.height, 500.0f);
    EXPECT_EQ(create.scale, 2.0f);
}

TEST_F(MetalSurfaceTest, NoRendererMeansNoSurface) {
    renderer_.creates = false;
    EXPECT_EQ(make(), nullptr);
    // Nothing to destroy.
    EXPECT_EQ(renderer_.names(), std::vector<std::string>{"create"});
}

TEST_F(MetalSurfaceTest, ReleaseDestroysTheRendererOnce) {
    auto surface = make();
    ASSERT_TRUE(surface);
    surface.reset();
    ASSERT_EQ(renderer_.names(), (std::vector<std::string>{"create", "destroy"}));
    EXPECT_EQ(renderer_.calls[1].handle, renderer_.handle());
}

TEST_F(MetalSurfaceTest, ResizeOnlyChangesTheLayerWhenTheRendererAccepts) {
    auto surface = make({0, 0, 2000, 500}, 2);
    ASSERT_TRUE(surface);
    const auto& layer = surface->layer();

    // The current frame makes no call.
    surface->resize({0, 0, 2000, 500});
    EXPECT_EQ(renderer_.count("resize"), 0u);

    surface->resize({0, -65, 2000, 565});
    ASSERT_EQ(renderer_.count("resize"), 1u);
    EXPECT_EQ(renderer_.calls.back().handle, renderer_.handle());
    EXPECT_EQ(renderer_.calls.back().width, 2000.0f);
    EXPECT_EQ(renderer_.calls.back().height, 565.0f);
    EXPECT_EQ(layer->frame(), plat::Rect(0, -65, 2000, 565));
    EXPECT_EQ(layer->drawableSize(), plat::Size(4000, 1130));

    renderer_.accepts_resize = false;
    surface->resize({0, 0, 0, 565});
    EXPECT_EQ(renderer_.count("resize"), 2u);
    EXPECT_EQ(layer->frame(), plat::Rect(0, -65, 2000, 565));
    EXPECT_EQ(layer->drawableSize(), plat::Size(4000, 1130));
}

TEST_F(MetalSurfaceTest, DrawPassesItsArgumentsAndTheAnswer) {
    auto surface = make();
    ASSERT_TRUE(surface);
    std::vector<float> luminance(64, 0.25f);
    EXPECT_TRUE(surface->draw(true, luminance, 0.125f));
    const auto& call = renderer_.calls.back();
    EXPECT_EQ(call.name, "draw");
    EXPECT_EQ(call.handle, renderer_.handle());
    EXPECT_TRUE(call.mirror);
    EXPECT_EQ(call.luminance, luminance.data());
    EXPECT_EQ(call.count, 64u);
    EXPECT_EQ(call.dimming, 0.125f);

    // An empty buffer is allowed.
    EXPECT_TRUE(surface->draw(false, {}, 0.0f));
    EXPECT_EQ(renderer_.calls.back().count, 0u);
    EXPECT_FALSE(renderer_.calls.back().mirror);

    renderer_.draw_answer = false;
    EXPECT_FALSE(surface->draw(false, luminance, 0.0f));
}

TEST_F(MetalSurfaceTest, HiddenUnderASecondKeepsTheDrawables) {
    auto surface = make();
    ASSERT_TRUE(surface);
    surface->setHidden(true);
    advance(900ms);
    surface->setHidden(true);
    surface->setHidden(false);
    // A new hidden period starts from its own first report.
    advance(200ms);
    surface->setHidden(true);
    advance(900ms);
    surface->setHidden(true);
    EXPECT_EQ(renderer_.count("retire"), 0u);
    advance(100ms);
    surface->setHidden(true);
    EXPECT_EQ(renderer_.count("retire"), 1u);
}

TEST_F(MetalSurfaceTest, RetirementIsRetriedUntilTheRendererAgreesThenStops) {
    auto surface = make();
    ASSERT_TRUE(surface);
    renderer_.retire_answers = {false, false, true};
    surface->setHidden(true);
    advance(1s);
    surface->setHidden(true); // false: frames in flight
    advance(33ms);
    surface->setHidden(true); // false
    advance(33ms);
    surface->setHidden(true); // true
    EXPECT_EQ(renderer_.count("retire"), 3u);
    for (const auto& c : renderer_.calls) {
        if (c.name == "retire") {
            EXPECT_EQ(c.handle, renderer_.handle());
        }
    }

    // Retired: further hidden reports make no native calls.
    const std::size_t calls = renderer_.calls.size();
    for (int i = 0; i < 5; ++i) {
        advance(1s);
        surface->setHidden(true);
    }
    EXPECT_EQ(renderer_.calls.size(), calls);

    // Shown again without a draw: still retired.
    surface->setHidden(false);
    surface->setHidden(true);
    advance(2s);
    surface->setHidden(true);
    EXPECT_EQ(renderer_.calls.size(), calls);

    // The first draw clears it, so the next hidden period retires again.
    surface->setHidden(false);
    EXPECT_TRUE(surface->draw(false, {}, 0.0f));
    surface->setHidden(true);
    EXPECT_EQ(renderer_.count("retire"), 3u);
    advance(1s);
    surface->setHidden(true);
    EXPECT_EQ(renderer_.count("retire"), 4u);
}

} // namespace
} // namespace cantovela::host
