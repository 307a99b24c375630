#include "native-runtime/metal/pipeline_cache.hpp"

#include <exception>
#include <string>

namespace cantovela::metal {

BundledPipelines::BundledPipelines(std::filesystem::path effects_directory, const plat::Clock& clock)
    : effects_directory_(std::move(effects_directory)), clock_(clock) {}

BundledPipelines::SlotState BundledPipelines::slot_state(EffectSlot slot) const {
    const Slot& s = slots_[static_cast<std::size_t>(slot)];
    if (std::holds_alternative<Effect>(s)) return SlotState::Loaded;
    if (std::holds_alternative<Failed>(s)) return SlotState::Failed;
    return SlotState::Untried;
}

const Effect* BundledPipelines::effect(EffectSlot slot) const {
    return std::get_if<Effect>(&slots_[static_cast<std::size_t>(slot)]);
}

void BundledPipelines::load_effect_slot(plat::gpu::Device& device, EffectSlot slot) {
    Slot& s = slots_[static_cast<std::size_t>(slot)];
    std::string message;
    try {
        auto loaded = Effect::load(device, effects_directory_, slot, clock_);
        if (loaded) {
            s = std::move(*loaded);
            return;
        }
        message = loaded.error().description;
    } catch (const std::exception& e) {
        message =
            "Cannot load the " + std::string(slot_info(slot).effect_id) + " effect package: " + e.what();
    }
    s = Failed{};
    log_line(message);
}

const std::shared_ptr<plat::gpu::RenderPipelineState>&
BundledPipelines::pipeline(plat::gpu::Device& device, EffectSlot slot, PipelineVariant variant) {
    Cell& cell = cells_[static_cast<std::size_t>(slot)][static_cast<std::size_t>(variant)];
    if (cell) return *cell;

    std::shared_ptr<plat::gpu::RenderPipelineState> value;
    if (std::holds_alternative<Untried>(slots_[static_cast<std::size_t>(slot)]))
        load_effect_slot(device, slot);
    if (const Effect* loaded = effect(slot)) {
        try {
            auto built = loaded->pipeline(device, variant, clock_);
            if (built)
                value = std::move(*built);
            else
                log_line(built.error().description);
        } catch (const std::exception& e) {
            log_line("Cannot create a pipeline from " + loaded->library_path().string() + ": " + e.what());
        }
    }
    cell = std::move(value);
    return *cell;
}

} // namespace cantovela::metal
