// BundledPipelines and Effect::pipeline on the fake device.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects_tree.hpp"
#include "native-runtime/metal/pipeline_cache.hpp"
#include "platform/core/log.hpp"
#include "platform/gpu/fake_device.hpp"

namespace cantovela::metal {
namespace {

using testing::ALL_SLOTS;
using testing::EffectsTree;
using testing::Json;
using testing::valid_manifest;
using State = BundledPipelines::SlotState;

using cantovela::metal::testing::ALL_VARIANTS;

// Fixture that gives each test a new fake device, a scratch effects tree and a log capture, so the
// call counts and live-object counts asserted in a test cover only that test's work.
class PipelineCacheTest : public ::testing::Test {
  protected:
    std::shared_ptr<plat::gpu::FakeDevice> device_ = plat::gpu::FakeDevice::make();
    EffectsTree tree_;
    // Captures the messages logged while the fixture lives; tests compare their exact text, so any
    // change to a message's wording breaks them.
    plat::LogCapture log_;
};

// pipeline_descriptor must pass both functions through unchanged and fix the colour format at
// bgra8Unorm; the raw-value check also pins that enumerator's numeric value.
TEST_F(PipelineCacheTest, DescriptorHasBothFunctionsAndBgra8) {
    tree_.write_slot(EffectSlot::GlassWave);
    // The library is opened straight from the device rather than through the cache, so only the
    // descriptor builder is under test here.
    auto library = device_->newLibrary(tree_.library_path(EffectSlot::GlassWave));
    ASSERT_TRUE(library.ok());
    auto vertex = (*library)->newFunction("effect_vertex");
    auto fragment = (*library)->newFunction("glass_wave_edge_fragment");
    const auto descriptor = pipeline_descriptor(vertex, fragment);
    EXPECT_EQ(descriptor.vertexFunction, vertex);
    EXPECT_EQ(descriptor.fragmentFunction, fragment);
    EXPECT_EQ(descriptor.colorPixelFormat, plat::gpu::PixelFormat::bgra8Unorm);
    EXPECT_EQ(static_cast<std::uint32_t>(descriptor.colorPixelFormat), 80u);
}

// Construction only records the directory: every slot stays Untried with no effect object, no
// library is opened and nothing is logged, so all loading waits for the first pipeline request.
TEST_F(PipelineCacheTest, CreationLoadsNothing) {
    tree_.write_all_slots();
    BundledPipelines cache(tree_.root());
    EXPECT_EQ(cache.effects_directory(), tree_.root());
    for (EffectSlot slot : ALL_SLOTS) {
        EXPECT_EQ(cache.slot_state(slot), State::Untried);
        EXPECT_EQ(cache.effect(slot), nullptr);
    }
    EXPECT_EQ(device_->newLibraryCalls(), 0u);
    EXPECT_TRUE(log_.messages().empty());
}

TEST_F(PipelineCacheTest, GlassWaveOnlyLoadsOnePackageAndBuildsOnePipeline) {
    tree_.write_all_slots();
    // Each timed step reads the clock at its start and end, so one 2'500'000 step between the two
    // reads shows as "2.5 ms" in both the load line and the create line.
    testing::SteppingClock clock(2'500'000); // 2.5 ms a read
    BundledPipelines cache(tree_.root(), clock);
    // The first request loads the GlassWave package, which is one library, and builds only the
    // Wallpaper variant.
    auto pipeline = cache.pipeline(*device_, EffectSlot::GlassWave, PipelineVariant::Wallpaper);
    ASSERT_NE(pipeline, nullptr);
    // The identical object on every later request, with nothing more done.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(cache.pipeline(*device_, EffectSlot::GlassWave, PipelineVariant::Wallpaper), pipeline);

    // One library and one pipeline in total: the three repeat requests are served from the cache,
    // and no other variant is built until it is asked for.
    EXPECT_EQ(device_->newLibraryCalls(), 1u);
    EXPECT_EQ(device_->newPipelineCalls(), 1u);
    EXPECT_EQ(cache.slot_state(EffectSlot::GlassWave), State::Loaded);
    // Loading is per slot, so a request for GlassWave leaves the other four slots untouched even
    // though all of their packages exist.
    for (EffectSlot slot : {EffectSlot::LightTrace, EffectSlot::ClassicSpectrum, EffectSlot::FloatingNotes,
                            EffectSlot::SilkRibbons})
        EXPECT_EQ(cache.slot_state(slot), State::Untried);

    const std::string library = tree_.library_path(EffectSlot::GlassWave).string();
    EXPECT_EQ(
        log_.messages(),
        (std::vector<std::string>{
            "Cantovela loaded Test GlassWave effect package (glass-wave) from " + library + " in 2.5 ms",
            "Cantovela created glass_wave_wallpaper_fragment from " + library + " in 2.5 ms"}));
    // A nonzero id shows that the fake device issued a real pipeline object rather than an empty
    // handle.
    EXPECT_NE(plat::gpu::FakeDevice::pipelineId(*pipeline), 0u);
}

// No package is written for LightTrace, so discovery fails on the missing effect.json. The Failed
// state then answers every variant, in both rounds, with null and a single log line.
TEST_F(PipelineCacheTest, FailedSlotIsLoggedOnceAndNeverRetried) {
    BundledPipelines cache(tree_.root());
    for (int round = 0; round < 2; ++round)
        for (PipelineVariant variant : ALL_VARIANTS)
            EXPECT_EQ(cache.pipeline(*device_, EffectSlot::LightTrace, variant), nullptr);
    EXPECT_EQ(cache.slot_state(EffectSlot::LightTrace), State::Failed);
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"Cannot discover light-trace in " +
                                                        tree_.root().string() + ": effect.json is missing"});
    // A package added later is not seen by this cache.
    tree_.write_slot(EffectSlot::LightTrace);
    // Once a slot is Failed, the cache never looks at the directory again, even after a package
    // has appeared there.
    EXPECT_EQ(cache.pipeline(*device_, EffectSlot::LightTrace, PipelineVariant::Wallpaper), nullptr);
    EXPECT_EQ(log_.messages().size(), 1u);
    // The other slots are unaffected.
    tree_.write_slot(EffectSlot::ClassicSpectrum);
    EXPECT_NE(cache.pipeline(*device_, EffectSlot::ClassicSpectrum, PipelineVariant::Wallpaper), nullptr);
}

TEST_F(PipelineCacheTest, FastVariantWithoutAFastFunction) {
    Json manifest = valid_manifest(EffectSlot::SilkRibbons);
    // Removes the fast entry from SilkRibbons' fragment map, the only slot that declares one in
    // the default manifests.
    manifest["fragments"].erase("wallpaper_fast");
    tree_.write_package("SilkRibbons", manifest);
    BundledPipelines cache(tree_.root());
    EXPECT_EQ(cache.pipeline(*device_, EffectSlot::SilkRibbons, PipelineVariant::WallpaperFast), nullptr);
    EXPECT_EQ(cache.pipeline(*device_, EffectSlot::SilkRibbons, PipelineVariant::WallpaperFast), nullptr);
    EXPECT_NE(cache.pipeline(*device_, EffectSlot::SilkRibbons, PipelineVariant::Wallpaper), nullptr);
    const std::string library = tree_.library_path(EffectSlot::SilkRibbons).string();
    const auto messages = log_.messages();
    // Exactly three lines are expected: the package load, one "no fast function" line covering
    // both fast requests, and the Wallpaper creation. The device is never asked for the fast
    // pipeline.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], "No fast wallpaper function declared in " + library);
    EXPECT_TRUE(messages[2].starts_with("Cantovela created silk_ribbons_wallpaper_fragment from "))
        << messages[2];
    EXPECT_EQ(device_->newPipelineCalls(), 1u);
}

TEST_F(PipelineCacheTest, MissingFunctionsAreReportedOncePerVariantAskedFor) {
    tree_.write_slot(EffectSlot::FloatingNotes);
    tree_.write_slot(EffectSlot::ClassicSpectrum);
    // The FloatingNotes library exposes only these two fragments, so effect_vertex is missing for
    // every variant of that slot.
    device_->setLibraryFunctions(tree_.library_path(EffectSlot::FloatingNotes),
                                 {"floating_notes_preview_fragment", "floating_notes_wallpaper_fragment"});
    // Only ClassicSpectrum's edge fragment is withheld, so its Wallpaper variant must still build.
    device_->setMissingFunctions({"classic_spectrum_edge_fragment"});
    BundledPipelines cache(tree_.root());
    const std::string notes = tree_.library_path(EffectSlot::FloatingNotes).string();
    const std::string classic = tree_.library_path(EffectSlot::ClassicSpectrum).string();
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(cache.pipeline(*device_, EffectSlot::FloatingNotes, PipelineVariant::Wallpaper), nullptr);
        EXPECT_EQ(cache.pipeline(*device_, EffectSlot::FloatingNotes, PipelineVariant::Preview), nullptr);
        EXPECT_EQ(cache.pipeline(*device_, EffectSlot::ClassicSpectrum, PipelineVariant::Edge), nullptr);
        EXPECT_NE(cache.pipeline(*device_, EffectSlot::ClassicSpectrum, PipelineVariant::Wallpaper), nullptr);
    }
    auto messages = log_.messages();
    // Drops the success lines starting with "Cantovela ", which leaves only the failure lines.
    // Each failing variant is logged once, in the first round only, which gives two vertex lines
    // (Wallpaper and Preview) and one edge line.
    std::erase_if(messages, [](const std::string& m) { return m.starts_with("Cantovela "); });
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Missing Metal function effect_vertex in " + notes,
                            "Missing Metal function effect_vertex in " + notes,
                            "Missing Metal function classic_spectrum_edge_fragment in " + classic}));
    EXPECT_EQ(device_->liveCounts().functions, 0u) << "function objects are released in every case";
}

// When the device refuses a pipeline, its description is appended after a colon. The second
// request neither logs nor calls the device again, so the failure is remembered per variant.
TEST_F(PipelineCacheTest, PipelineFailureCarriesTheDeviceText) {
    tree_.write_slot(EffectSlot::LightTrace);
    // Only the error's description text is expected to reach the log; the domain and code are not
    // checked.
    device_->setPipelineError(plat::Error(std::string(plat::gpu::kErrorDomain), 4, "the driver refused"));
    BundledPipelines cache(tree_.root());
    EXPECT_EQ(cache.pipeline(*device_, EffectSlot::LightTrace, PipelineVariant::Wallpaper), nullptr);
    EXPECT_EQ(cache.pipeline(*device_, EffectSlot::LightTrace, PipelineVariant::Wallpaper), nullptr);
    const auto messages = log_.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], "Cannot create light_trace_wallpaper_fragment from " +
                               tree_.library_path(EffectSlot::LightTrace).string() + ": the driver refused");
    EXPECT_EQ(device_->newPipelineCalls(), 1u);
    EXPECT_EQ(device_->liveCounts().functions, 0u);
}

TEST_F(PipelineCacheTest, DestructionReleasesExactlyWhatWasMade) {
    tree_.write_slot(EffectSlot::GlassWave);
    tree_.write_slot(EffectSlot::SilkRibbons);
    // Writes a manifest that is not valid JSON, so LightTrace fails during parsing rather than on
    // a missing file.
    tree_.write_manifest("LightTrace", "{broken");
    {
        BundledPipelines cache(tree_.root());
        // Keeps only a raw pointer after the returned shared_ptr temporary ends. The live-pipeline
        // count below shows that the cache holds its own reference.
        const auto glass = cache.pipeline(*device_, EffectSlot::GlassWave, PipelineVariant::Wallpaper).get();
        EXPECT_NE(cache.pipeline(*device_, EffectSlot::GlassWave, PipelineVariant::Edge), nullptr);
        EXPECT_NE(cache.pipeline(*device_, EffectSlot::SilkRibbons, PipelineVariant::WallpaperFast), nullptr);
        EXPECT_EQ(cache.pipeline(*device_, EffectSlot::LightTrace, PipelineVariant::Wallpaper), nullptr);
        EXPECT_NE(glass, nullptr);
        EXPECT_EQ(cache.slot_state(EffectSlot::LightTrace), State::Failed);
        EXPECT_EQ(cache.slot_state(EffectSlot::ClassicSpectrum), State::Untried);

        // Two libraries (GlassWave and SilkRibbons) and three pipelines, one per variant
        // requested. The failed slot holds nothing, and no function object outlives a build.
        const auto live = device_->liveCounts();
        EXPECT_EQ(live.libraries, 2u);
        EXPECT_EQ(live.pipelines, 3u);
        EXPECT_EQ(live.functions, 0u);
    }
    // Once the cache leaves scope, every library and pipeline it created has been released.
    const auto live = device_->liveCounts();
    EXPECT_EQ(live.libraries, 0u);
    EXPECT_EQ(live.pipelines, 0u);
    EXPECT_EQ(live.functions, 0u);
}

TEST_F(PipelineCacheTest, EveryDeclaredVariantBuildsOnce) {
    tree_.write_all_slots();
    BundledPipelines cache(tree_.root());
    std::size_t built = 0;
    for (EffectSlot slot : ALL_SLOTS) {
        for (PipelineVariant variant : ALL_VARIANTS) {
            auto first = cache.pipeline(*device_, slot, variant);
            EXPECT_EQ(cache.pipeline(*device_, slot, variant), first);
            // Every variant counts as declared except WallpaperFast, which only SilkRibbons
            // declares.
            const bool declared =
                variant != PipelineVariant::WallpaperFast || slot == EffectSlot::SilkRibbons;
            EXPECT_EQ(first != nullptr, declared)
                << slot_info(slot).effect_id << " " << static_cast<int>(variant);
            built += first != nullptr;
        }
    }
    // With the five slots each loaded once, 21 built pipelines means five variants per slot, less
    // the four slots without a fast function. Matching device calls prove that no pipeline was
    // built twice.
    EXPECT_EQ(built, 21u);
    EXPECT_EQ(device_->newPipelineCalls(), 21u);
    EXPECT_EQ(device_->newLibraryCalls(), 5u);
}

} // namespace
} // namespace cantovela::metal
