#include "platform/graphics/frame_slot.hpp"

#include "platform/graphics/layer_content.hpp"
#include "platform/graphics/transaction.hpp"

namespace plat {

FrameSlot::FrameSlot() : box_(std::make_shared<detail::MetalFrameBox>()) {}

void FrameSlot::present(ImageRef frame) {
    ImageRef old;
    {
        std::lock_guard lock(box_->mutex);
        old = std::move(box_->frame.image);
        box_->frame.image = std::move(frame);
        ++box_->frame.generation;
    }
    // `old` is released after the lock. Contexts showing the slot draw the
    // new frame without waiting for a commit of their tree.
    detail::noteFrameShown(*box_);
}

ImageRef FrameSlot::frame() const {
    return box_->get().image;
}

std::uint64_t FrameSlot::generation() const {
    return box_->get().generation;
}

std::shared_ptr<FrameSlotLayer> FrameSlotLayer::make() {
    auto layer = std::make_shared<FrameSlotLayer>();
    // A new layer counts as changed, as every layer kind does.
    Transaction::noteChange(*layer);
    return layer;
}

FrameSlotLayer::FrameSlotLayer() : Layer(LayerKind::frameSlot), slot_(std::make_shared<FrameSlot>()) {}

std::shared_ptr<const LayerContent> FrameSlotLayer::makeContent() const {
    // The compositor reads the slot's frame when it draws, as it reads a
    // Metal layer's shown frame.
    return std::make_shared<detail::MetalContent>(slot_->box_);
}

} // namespace plat
