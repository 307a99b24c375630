#pragma once
// The content values the layer kinds hand to the compositor at commit time.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/layer.hpp"

namespace plat::detail {

struct TextContentValues {
    std::string string;
    FontRef font;
    double fontSize = 0;
    Color color;
    TextAlignment alignment = TextAlignment::natural;
    bool wrapped = false;
    TruncationMode truncation = TruncationMode::none;
};

struct ShapeContentValues {
    Path path;
    std::optional<Color> fill;
    FillRule fillRule = FillRule::nonZero;
    std::optional<Color> stroke;
    double lineWidth = 1;
    LineCap lineCap = LineCap::butt;
    LineJoin lineJoin = LineJoin::miter;
    double miterLimit = 10;
};

struct GradientContentValues {
    std::vector<Color> colors;
    std::vector<double> locations;
    Point start;
    Point end;
};

// A Metal layer's shown frame, shared with the snapshots (and so the
// compositors) that draw it.
struct MetalFrameBox {
    mutable std::mutex mutex;
    MetalShownFrame frame;

    MetalShownFrame get() const {
        std::lock_guard lock(mutex);
        return frame;
    }
    void set(ImageRef image) {
        std::lock_guard lock(mutex);
        frame.image = std::move(image);
        ++frame.generation;
    }
};

// The state a Metal layer shares with its drawables: the device, the
// drawables kept for reuse, and the shown frame. Under `mutex` (taken
// before the frame box's).
struct MetalLayerState {
    struct Kept {
        std::shared_ptr<gpu::Drawable> drawable;
        std::uint32_t width = 0, height = 0;
    };
    mutable std::mutex mutex;
    std::shared_ptr<MetalLayerDevice> device;
    std::uint64_t epoch = 1; // grows with every device change
    std::vector<Kept> kept;  // drawables of this epoch not in use
    std::size_t inUse = 0;   // drawables handed out and not yet released (any epoch)
    std::size_t maximumCount = 2;
    std::shared_ptr<MetalFrameBox> frame = std::make_shared<MetalFrameBox>();
};

// A Metal layer's content: no drawing of its own; the compositor draws the
// shown frame, read at render time. A frame slot layer (frame_slot.hpp) has
// the same content over its slot's box; the compositor draws that frame by
// the layer's contents gravity instead of over the bounds.
class MetalContent final : public LayerContent {
  public:
    explicit MetalContent(std::shared_ptr<const MetalFrameBox> box) : box_(std::move(box)) {}
    Rect extent(const LayerProperties& p) const override { return p.bounds.standardized(); }
    void draw(cairo_t*, const LayerProperties&) const override {}
    MetalShownFrame frame() const { return box_->get(); }
    const MetalFrameBox* box() const { return box_.get(); }

  private:
    std::shared_ptr<const MetalFrameBox> box_;
};

// A Metal layer has shown a new frame in `box`: every remote context whose
// published tree shows that layer draws again, without a commit
// (remote_context.cpp). Any thread, with no lock held.
void noteFrameShown(const MetalFrameBox& box);

std::shared_ptr<const LayerContent> makeTextContent(TextContentValues v);
std::shared_ptr<const LayerContent> makeShapeContent(ShapeContentValues v);
std::shared_ptr<const LayerContent> makeGradientContent(GradientContentValues v);

} // namespace plat::detail
