// The packages and the base library the build installs into the extension
// bundle: their manifests validate, their containers hold exactly the entry
// points the manifests name (with the right stage and SPIR-V entry point),
// and every declared variant builds.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects_tree.hpp"
#include "native-runtime/metal/effect.hpp"
#include "native-runtime/metal/pipeline_cache.hpp"
#include "platform/core/file_io.hpp"
#include "platform/core/log.hpp"
#include "platform/gpu/fake_device.hpp"
#include "platform/gpu/library_container.hpp"
#include "platform/machine/bundle.hpp"

namespace cantovela::metal {
namespace {

namespace fs = std::filesystem;
using plat::gpu::LibraryEntry;
using testing::ALL_SLOTS;

using cantovela::metal::testing::ALL_VARIANTS;

// The execution model and name of each OpEntryPoint of a SPIR-V module.
std::vector<std::pair<std::uint32_t, std::string>> entry_points(const plat::Bytes& spirv) {
    // Only whole 32-bit words are kept, so up to three trailing bytes are dropped; copying through
    // memcpy avoids reading the byte buffer through a misaligned uint32_t pointer.
    std::vector<std::uint32_t> words(spirv.size() / 4);
    std::memcpy(words.data(), spirv.data(), words.size() * 4);
    std::vector<std::pair<std::uint32_t, std::string>> found;
    // The scan starts at word 5 because a SPIR-V module opens with a five-word header; each
    // instruction's first word holds its word count in the high 16 bits and its opcode in the low
    // 16.
    for (std::size_t i = 5; i < words.size();) {
        const std::uint32_t count = words[i] >> 16;
        const std::uint32_t opcode = words[i] & 0xFFFF;
        // A zero count would never advance i, and a count running past the end means a truncated
        // instruction, so either one ends the scan with whatever was found so far.
        if (count == 0 || i + count > words.size()) break;
        if (opcode == 15 && count >= 4) { // OpEntryPoint model id "name"...
            const char* name = reinterpret_cast<const char*>(&words[i + 3]);
            // The name is a NUL-terminated string packed into the words after the model and
            // function id; strnlen is capped at the instruction's remaining bytes, so for count 5
            // at most 8 bytes are read even if no NUL appears.
            found.emplace_back(words[i + 1], std::string(name, strnlen(name, (count - 3) * 4)));
        }
        i += count;
    }
    return found;
}

class InstalledPackagesTest : public ::testing::Test {
  protected:
    // Points the main bundle at the built extension, so bundle_directory() and BundledPipelines
    // resolve inside it; TearDown clears the override so later tests do not inherit it.
    void SetUp() override { plat::Bundle::setMainForTesting(fs::path(CANTOVELA_EXTENSION_BUNDLE)); }
    void TearDown() override { plat::Bundle::setMainForTesting(std::nullopt); }

    static fs::path resources() { return fs::path(CANTOVELA_EXTENSION_BUNDLE) / "Contents" / "Resources"; }

    // Held for each test's lifetime, so log lines written while loading packages are captured by
    // the fixture.
    plat::LogCapture log_;
};

TEST_F(InstalledPackagesTest, BundleDirectoryIsTheExtensionsEffectsFolder) {
    EXPECT_EQ(bundle_directory(), fs::path(CANTOVELA_EXTENSION_BUNDLE) / "Contents/Resources/Effects");
    EXPECT_TRUE(fs::is_directory(bundle_directory()));
}

TEST_F(InstalledPackagesTest, ContainersHoldExactlyTheDeclaredEntryPoints) {
    auto device = plat::gpu::FakeDevice::make();
    for (EffectSlot slot : ALL_SLOTS) {
        SCOPED_TRACE(slot_info(slot).effect_id);
        // Loading goes through the same reader and validation a real launch uses, so a failure
        // here means an installed manifest does not validate.
        auto effect = Effect::load(*device, bundle_directory(), slot);
        ASSERT_TRUE(effect.ok()) << effect.error().description;
        const Manifest& manifest = effect->manifest();
        EXPECT_EQ(effect->library_path(), bundle_directory() / slot_info(slot).directory_name /
                                              (std::string(slot_info(slot).directory_name) + ".metallib"));
        EXPECT_EQ(manifest.vertex, "effect_vertex");
        EXPECT_EQ(manifest.fragments.wallpaper_fast.has_value(), slot == EffectSlot::SilkRibbons);

        // The expected list is the vertex first, then fragments in ALL_VARIANTS order; name_for
        // yields null for an undeclared variant, so only silk-ribbons contributes a fifth
        // fragment.
        std::vector<std::pair<LibraryEntry::Stage, std::string>> expected = {
            {LibraryEntry::Stage::vertex, manifest.vertex}};
        for (PipelineVariant variant : ALL_VARIANTS)
            if (const std::string* name = manifest.fragments.name_for(variant))
                expected.emplace_back(LibraryEntry::Stage::fragment, *name);

        auto bytes = plat::readFileBytes(effect->library_path(), MAX_LIBRARY_BYTES);
        ASSERT_TRUE(bytes.ok());
        auto entries = plat::gpu::parseLibraryContainer(*bytes);
        ASSERT_TRUE(entries.ok()) << entries.error().description;
        std::vector<std::pair<LibraryEntry::Stage, std::string>> actual;
        for (const LibraryEntry& entry : *entries) {
            actual.emplace_back(entry.stage, entry.name);
            // The SPIR-V's own entry point carries the name (the pipeline's pName).
            const std::uint32_t model = entry.stage == LibraryEntry::Stage::vertex ? 0 : 4;
            EXPECT_EQ(entry_points(entry.spirv),
                      (std::vector<std::pair<std::uint32_t, std::string>>{{model, entry.name}}));
        }
        // Order counts: the container's entries must follow the vertex-then-variant order, not
        // just hold the same set.
        EXPECT_EQ(actual, expected);
    }
}

TEST_F(InstalledPackagesTest, BaseLibraryHoldsTheBasePipelinesFunctions) {
    auto bytes = plat::readFileBytes(resources() / "default.metallib", MAX_LIBRARY_BYTES);
    ASSERT_TRUE(bytes.ok());
    auto entries = plat::gpu::parseLibraryContainer(*bytes);
    ASSERT_TRUE(entries.ok()) << entries.error().description;
    // The base library holds exactly these two entries, in this order.
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].stage, LibraryEntry::Stage::vertex);
    EXPECT_EQ((*entries)[0].name, "preview_vertex");
    EXPECT_EQ((*entries)[1].stage, LibraryEntry::Stage::fragment);
    EXPECT_EQ((*entries)[1].name, "wallpaper_backdrop_fragment");
}

TEST_F(InstalledPackagesTest, EveryDeclaredVariantBuildsOnTheFake) {
    auto device = plat::gpu::FakeDevice::make();
    BundledPipelines cache(bundle_directory());
    for (EffectSlot slot : ALL_SLOTS) {
        for (PipelineVariant variant : ALL_VARIANTS) {
            // WallpaperFast is the only variant that is optional, so 21 of the 25 slot and variant
            // pairs should build and the other four should yield nullptr.
            const bool declared =
                variant != PipelineVariant::WallpaperFast || slot == EffectSlot::SilkRibbons;
            EXPECT_EQ(cache.pipeline(*device, slot, variant) != nullptr, declared)
                << slot_info(slot).effect_id << " variant " << static_cast<int>(variant);
        }
    }
}

} // namespace
} // namespace cantovela::metal
