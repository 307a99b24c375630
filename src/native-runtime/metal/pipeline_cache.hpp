#pragma once
// The effect pipeline cache of one renderer: packages are loaded on the first
// request for their slot and pipelines built on the first request for their
// (slot, variant) pair. Every outcome is kept for the life of the cache;
// failures are logged once through log_line and never retried.
//
// Not thread-safe: one renderer uses it from its serialised draw calls.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "native-runtime/metal/effect.hpp"
#include "platform/core/clock.hpp"
#include "platform/gpu/gpu.hpp"

namespace cantovela::metal {

class BundledPipelines {
  public:
    // Nothing is loaded here. The clock times loads and builds for the log
    // lines; it must outlive the cache.
    explicit BundledPipelines(std::filesystem::path effects_directory,
                              const plat::Clock& clock = plat::systemClock());

    BundledPipelines(const BundledPipelines&) = delete;
    BundledPipelines& operator=(const BundledPipelines&) = delete;

    // The cached pipeline, or an empty pointer when unavailable; owned by the
    // cache and valid until it is destroyed; the same object for the same
    // pair. Never throws; after the first request for a pair it neither
    // allocates, logs nor touches a reference count.
    const std::shared_ptr<plat::gpu::RenderPipelineState>& pipeline(plat::gpu::Device& device,
                                                                    EffectSlot slot, PipelineVariant variant);

    enum class SlotState : std::uint8_t { Untried, Failed, Loaded };
    SlotState slot_state(EffectSlot slot) const;
    // The loaded effect of a slot; null unless it is Loaded.
    const Effect* effect(EffectSlot slot) const;

    const std::filesystem::path& effects_directory() const { return effects_directory_; }

  private:
    struct Untried {};
    struct Failed {};
    using Slot = std::variant<Untried, Failed, Effect>;
    // Empty until written; then a pipeline or nullptr.
    using Cell = std::optional<std::shared_ptr<plat::gpu::RenderPipelineState>>;

    void load_effect_slot(plat::gpu::Device& device, EffectSlot slot);

    std::filesystem::path effects_directory_;
    const plat::Clock& clock_;
    std::array<Slot, EFFECT_SLOT_COUNT> slots_;
    std::array<std::array<Cell, PIPELINE_VARIANT_COUNT>, EFFECT_SLOT_COUNT> cells_;
};

} // namespace cantovela::metal
