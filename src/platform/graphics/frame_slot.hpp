#pragma once
// Frame slots: the latest frame of a producer that runs off the layer tree's
// owning thread (a video renderer on its own queue), shown by one layer.
//
// A layer tree has one writer at a time (layer.hpp), so a producer on another
// thread never sets a layer's contents. It fills the layer's slot instead;
// the slot is locked, and the compositor reads it whenever it draws the
// layer, without a commit, as it reads a Metal layer's shown frame; a
// present makes the remote contexts that show the layer draw again. Nothing
// else of the tree is touched by the producer.
//
// The frame is drawn into the layer's bounds by the layer's contents gravity
// (aspect fill crops to the bounds), over the layer's own contents and below
// its sublayers. Frames may be RGBA8 or BGRA8 images.

#include <cstdint>
#include <memory>

#include "platform/graphics/image.hpp"
#include "platform/graphics/layer.hpp"

namespace plat {

namespace detail {
struct MetalFrameBox;
}

// The slot: one frame (or none) and a generation that grows with every
// present. Any thread.
class FrameSlot {
  public:
    FrameSlot();
    FrameSlot(const FrameSlot&) = delete;
    FrameSlot& operator=(const FrameSlot&) = delete;

    // Makes `frame` the shown frame (null shows none).
    void present(ImageRef frame);
    ImageRef frame() const;
    // 0 before the first present.
    std::uint64_t generation() const;

  private:
    friend class FrameSlotLayer;
    std::shared_ptr<detail::MetalFrameBox> box_;
};

using FrameSlotRef = std::shared_ptr<FrameSlot>;

// A plain layer with a frame slot. Its properties belong to the tree's owning
// thread as usual; its slot (the same object for the layer's whole life) may
// be handed to any thread.
class FrameSlotLayer final : public Layer {
  public:
    static std::shared_ptr<FrameSlotLayer> make();
    FrameSlotLayer();

    const FrameSlotRef& slot() const { return slot_; }

  private:
    std::shared_ptr<const LayerContent> makeContent() const override;
    const FrameSlotRef slot_;
};

} // namespace plat
