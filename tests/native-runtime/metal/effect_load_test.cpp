// Effect::load against effects trees in temporary folders, with the fake
// device reading the real library files.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects_tree.hpp"
#include "native-runtime/metal/effect.hpp"
#include "platform/core/log.hpp"
#include "platform/gpu/fake_device.hpp"

namespace cantovela::metal {
namespace {

using testing::ALL_SLOTS;
using testing::EffectsTree;
using testing::Json;
using testing::valid_manifest;

// Builds the "Cannot discover <effect id> in <root>: <why>" text that `load` returns when it
// cannot settle on one package for the slot. The root comes from the tree passed in, so the same
// reason under another tree gives a different path.
std::string discover(EffectSlot slot, const EffectsTree& tree, std::string_view why) {
    return "Cannot discover " + std::string(slot_info(slot).effect_id) + " in " + tree.root().string() +
           ": " + std::string(why);
}

// Each test gets a fresh fake device, a fresh temporary effects tree and a capture of the log
// messages.
class EffectLoadTest : public ::testing::Test {
  protected:
    // The load's outcome: the manifest's id on success, else the message.
    std::string outcome(EffectSlot slot) {
        // Loads without a clock argument. The result is "loaded <manifest id>" on success, or the
        // error's description.
        auto effect = Effect::load(*device_, tree_.root(), slot);
        return effect ? "loaded " + effect->manifest().id : effect.error().description;
    }
    // The expected success text uses the slot's effect id. Comparing it with `outcome` therefore
    // also checks that the loaded manifest's id equals the slot's id.
    std::string loaded(EffectSlot slot) { return "loaded " + std::string(slot_info(slot).effect_id); }

    // The device counts its `newLibrary` calls, which the tests use to prove when the device was
    // or was not reached.
    std::shared_ptr<plat::gpu::FakeDevice> device_ = plat::gpu::FakeDevice::make();
    EffectsTree tree_;
    plat::LogCapture log_;
};

TEST_F(EffectLoadTest, LoadsTheSlotsPackageAndLogsOneLine) {
    tree_.write_all_slots();
    // 12'345'678 ns per read is 12.345678 ms. The logged "12.3 ms" is one such step, shown to one
    // decimal.
    testing::SteppingClock clock(12'345'678); // each read moves on by 12.35 ms
    auto effect = Effect::load(*device_, tree_.root(), EffectSlot::GlassWave, clock);
    ASSERT_TRUE(effect.ok()) << effect.error().description;
    EXPECT_EQ(effect->manifest(), testing::expected_manifest(EffectSlot::GlassWave));
    EXPECT_EQ(effect->library_path(), tree_.library_path(EffectSlot::GlassWave));
    ASSERT_NE(effect->metal_library(), nullptr);
    // A non-null function shows that the fake device read the real library file written for the
    // slot.
    EXPECT_NE(effect->metal_library()->newFunction("glass_wave_wallpaper_fragment"), nullptr);
    EXPECT_EQ(log_.messages(),
              std::vector<std::string>{"Cantovela loaded Test GlassWave effect package (glass-wave) from " +
                                       tree_.library_path(EffectSlot::GlassWave).string() + " in 12.3 ms"});
    EXPECT_EQ(device_->newLibraryCalls(), 1u);
}

TEST_F(EffectLoadTest, MissingOrEmptyDirectory) {
    EffectsTree missing;
    // Removing the root tests a folder that does not exist at all. Its reason is the system's
    // error text, while the empty `tree_` reports "effect.json is missing".
    std::filesystem::remove_all(missing.root());
    for (EffectSlot slot : ALL_SLOTS) {
        auto effect = Effect::load(*device_, missing.root(), slot);
        ASSERT_FALSE(effect.ok());
        EXPECT_EQ(effect.error().description, discover(slot, missing, "No such file or directory"));
        EXPECT_EQ(outcome(slot), discover(slot, tree_, "effect.json is missing"));
    }
    // Neither kind of failure writes a log line.
    EXPECT_TRUE(log_.messages().empty()) << "failures are the caller's to log";
    EXPECT_EQ(device_->newLibraryCalls(), 0u);
}

TEST_F(EffectLoadTest, EntriesWithoutADescriptionFileAreSkipped) {
    tree_.write_all_slots();
    // A plain file, a dangling symbolic link named effect.json, and a directory named effect.json
    // are all passed over. None of them keeps any slot from loading.
    testing::write_file(tree_.root() / "README", "not a package");
    std::filesystem::create_directories(tree_.root() / ".hidden");
    std::filesystem::create_directories(tree_.root() / "Folder" / "effect.json");
    std::filesystem::create_symlink("/nonexistent/effect.json", tree_.root() / ".hidden" / "effect.json");
    for (EffectSlot slot : ALL_SLOTS)
        EXPECT_EQ(outcome(slot), loaded(slot));
}

TEST_F(EffectLoadTest, PackagesAreFoundByIdInAnyDirectory) {
    // The package sits in a directory named "Renamed" yet is found by the id in its manifest.
    tree_.write_package("Renamed", valid_manifest(EffectSlot::ClassicSpectrum));
    EXPECT_EQ(outcome(EffectSlot::ClassicSpectrum), loaded(EffectSlot::ClassicSpectrum));
    // A symbolic link to a package directory is followed.
    tree_.write_package("../Elsewhere", valid_manifest(EffectSlot::FloatingNotes));
    // The link points at a package outside the root, and it is still found through the link.
    std::filesystem::create_symlink(tree_.root() / ".." / "Elsewhere", tree_.root() / "Linked");
    EXPECT_EQ(outcome(EffectSlot::FloatingNotes), loaded(EffectSlot::FloatingNotes));
}

TEST_F(EffectLoadTest, UnreadableDescriptionFailsOnlyInTheSlotsOwnDirectory) {
    tree_.write_all_slots();
    tree_.write_manifest("LightTrace", "{\n  \"id\": \"light-trace\",\n  \"format\": 1,,\n}\n");
    const std::string path = (tree_.package("LightTrace") / "effect.json").string();
    const std::string message = outcome(EffectSlot::LightTrace);
    EXPECT_TRUE(message.starts_with("Cannot read " + path + ": ")) << message;
    EXPECT_TRUE(message.ends_with(" at line 3 column 15")) << message;
    // One slot's unreadable file leaves the other slots loading.
    for (EffectSlot slot : {EffectSlot::ClassicSpectrum, EffectSlot::FloatingNotes, EffectSlot::SilkRibbons,
                            EffectSlot::GlassWave})
        EXPECT_EQ(outcome(slot), loaded(slot));

    // The same file under another name is ignored by every slot.
    std::filesystem::rename(tree_.package("LightTrace"), tree_.package("Broken"));
    // Once the directory is renamed, the same unreadable file counts as absent rather than as a
    // read error.
    EXPECT_EQ(outcome(EffectSlot::LightTrace),
              discover(EffectSlot::LightTrace, tree_, "effect.json is missing"));

    // A description over the 1 MiB cap reads as unreadable.
    std::string large = valid_manifest(EffectSlot::LightTrace).dump();
    // Spaces pad the text to MAX_MANIFEST_BYTES + 1 = 1'048'577 bytes, one over the 1'048'576
    // named in the message.
    large.append(MAX_MANIFEST_BYTES + 1 - large.size(), ' ');
    tree_.write_manifest("LightTrace", large);
    EXPECT_EQ(outcome(EffectSlot::LightTrace),
              "Cannot read " + path + ": the file is larger than 1048576 bytes");
    std::filesystem::rename(tree_.package("LightTrace"), tree_.package("Large"));
    EXPECT_EQ(outcome(EffectSlot::LightTrace),
              discover(EffectSlot::LightTrace, tree_, "effect.json is missing"));
    // At the cap it is read.
    large.pop_back();
    // LightTrace was renamed to "Large" above, so its package is written again before the padded
    // text replaces its manifest.
    tree_.write_package("LightTrace", valid_manifest(EffectSlot::LightTrace));
    tree_.write_manifest("LightTrace", large);
    EXPECT_EQ(outcome(EffectSlot::LightTrace), loaded(EffectSlot::LightTrace));
}

TEST_F(EffectLoadTest, NumbersBeyondTheDoubleRangeAreReadErrorsWithTheirPosition) {
    tree_.write_all_slots();
    const std::string path = (tree_.package("LightTrace") / "effect.json").string();
    for (std::string_view number : {"1e400", "-1e400", "2E+308"}) {
        SCOPED_TRACE(number);
        tree_.write_manifest("LightTrace", "{\n  \"id\": \"light-trace\",\n  \"parameters\": [{\"min\": " +
                                               std::string(number) + "}]\n}\n");
        EXPECT_EQ(outcome(EffectSlot::LightTrace),
                  "Cannot read " + path + ": number out of range at line 3 column 26");
        // Checked on every pass, to show the bad number fails LightTrace only.
        EXPECT_EQ(outcome(EffectSlot::GlassWave), loaded(EffectSlot::GlassWave));
    }
}

TEST_F(EffectLoadTest, DocumentsThatAreNotObjectsAreSkipped) {
    // Arrays, strings, null, a non-string id and a missing id are all treated as no description.
    // They give "effect.json is missing" rather than a read error.
    for (std::string_view text : {"[1, 2]", "\"light-trace\"", "null", "{\"id\": 4}", "{\"name\": \"x\"}"}) {
        SCOPED_TRACE(text);
        tree_.write_manifest("LightTrace", text);
        EXPECT_EQ(outcome(EffectSlot::LightTrace),
                  discover(EffectSlot::LightTrace, tree_, "effect.json is missing"));
    }
}

TEST_F(EffectLoadTest, DuplicateIdsFailThatSlotOnly) {
    tree_.write_all_slots();
    // A second package with GlassWave's id fails GlassWave alone, and the other four slots still
    // load.
    tree_.write_package("Copy", valid_manifest(EffectSlot::GlassWave));
    EXPECT_EQ(outcome(EffectSlot::GlassWave), discover(EffectSlot::GlassWave, tree_, "duplicate effect IDs"));
    for (EffectSlot slot : {EffectSlot::LightTrace, EffectSlot::ClassicSpectrum, EffectSlot::FloatingNotes,
                            EffectSlot::SilkRibbons})
        EXPECT_EQ(outcome(slot), loaded(slot));
    // Even when the copy is not valid on its own terms.
    Json invalid = valid_manifest(EffectSlot::GlassWave);
    // Format 9 makes the copy unsupported, yet it still counts as a duplicate.
    invalid["format"] = 9;
    tree_.write_package("Copy", invalid);
    EXPECT_EQ(outcome(EffectSlot::GlassWave), discover(EffectSlot::GlassWave, tree_, "duplicate effect IDs"));
}

TEST_F(EffectLoadTest, ManifestErrorsAndValidationFailures) {
    // Every case writes into the "Any" directory, so each read error names this one path.
    const std::string path = (tree_.package("Any") / "effect.json").string();
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        // An empty `expected` means the case must load. The comparison below turns it into the
        // slot's "loaded" text.
        std::string expected; // empty: loads
    };
    const std::string unsupported = discover(EffectSlot::LightTrace, tree_, UNSUPPORTED_MANIFEST);
    // Wrong JSON types ("1.0" for a whole number, null for a string) are read errors that carry
    // the path. Values of the right type that `load` refuses give the unsupported text instead.
    // Extra keys, a dotted library name and a missing or null fast fragment still load.
    const Case cases[] = {
        {"format 1.0", [](Json& j) { j["format"] = 1.0; },
         "Cannot read " + path + ": invalid type: floating point `1.0`, expected u32 in `format`"},
        {"format 2", [](Json& j) { j["format"] = 2; }, unsupported},
        {"frame_abi 1", [](Json& j) { j["frame_abi"] = 1; }, unsupported},
        {"null name", [](Json& j) { j["name"] = nullptr; },
         "Cannot read " + path + ": invalid type: null, expected a string in `name`"},
        {"blank name", [](Json& j) { j["name"] = "   "; }, unsupported},
        {"no-break space name", [](Json& j) { j["name"] = "\xC2\xA0"; }, unsupported},
        {"parameters reordered", [](Json& j) { std::swap(j["parameters"][0], j["parameters"][1]); },
         unsupported},
        {"library in a folder", [](Json& j) { j["library"] = "Shaders/LightTrace.metallib"; }, unsupported},
        {"library a.b", [](Json& j) { j["library"] = "a.b.metallib"; }, ""},
        {"extra keys",
         [](Json& j) {
             j["comment"] = {{"x", 1}};
             j["parameters"][0]["unit"] = "points";
         },
         ""},
        {"no fast function", [](Json& j) { j["fragments"].erase("wallpaper_fast"); }, ""},
        {"null fast function", [](Json& j) { j["fragments"]["wallpaper_fast"] = nullptr; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json json = valid_manifest(EffectSlot::LightTrace);
        c.change(json);
        tree_.write_package("Any", json);
        const std::string message = outcome(EffectSlot::LightTrace);
        EXPECT_EQ(message, c.expected.empty() ? loaded(EffectSlot::LightTrace) : c.expected);
        // Removed after each case so that the next case's "Any" package is not seen as a duplicate
        // id.
        std::filesystem::remove_all(tree_.package("Any"));
    }
}

TEST_F(EffectLoadTest, RepeatedKeysTakeTheLastValue) {
    std::string text = valid_manifest(EffectSlot::SilkRibbons).dump(2);
    // Put straight after the opening brace: an earlier id "glass-wave" and a library "../x".
    text.insert(1, "\n  \"id\": \"glass-wave\", \"library\": \"../x\",");
    // Put just before the closing "\n}": a later library "Other.metallib".
    text.insert(text.size() - 2, ",\n  \"library\": \"Other.metallib\"");
    tree_.write_manifest("SilkRibbons", text);
    testing::write_file(tree_.package("SilkRibbons") / "Other.metallib",
                        testing::library_for(valid_manifest(EffectSlot::SilkRibbons)));
    auto effect = Effect::load(*device_, tree_.root(), EffectSlot::SilkRibbons);
    ASSERT_TRUE(effect.ok()) << effect.error().description;
    // The later library wins, and the load goes through as SilkRibbons, so the original id, which
    // follows the inserted one, won too.
    EXPECT_EQ(effect->manifest().library, "Other.metallib");
    // GlassWave cannot be found, which confirms the earlier "glass-wave" id was overridden.
    EXPECT_EQ(outcome(EffectSlot::GlassWave),
              discover(EffectSlot::GlassWave, tree_, "effect.json is missing"));
}

TEST_F(EffectLoadTest, LibraryFailuresAreLoadErrors) {
    tree_.write_slot(EffectSlot::FloatingNotes);
    const std::filesystem::path library = tree_.library_path(EffectSlot::FloatingNotes);
    const std::string prefix = "Cannot load " + library.string() + ": ";

    // Truncated: the container's own reason.
    auto bytes = testing::library_for(valid_manifest(EffectSlot::FloatingNotes));
    // Three bytes are cut from the end. The test asks only for the prefix plus some reason, since
    // the reason comes from reading the library's container.
    bytes.resize(bytes.size() - 3);
    testing::write_file(library, bytes);
    std::string message = outcome(EffectSlot::FloatingNotes);
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    EXPECT_GT(message.size(), prefix.size());

    // Missing.
    std::filesystem::remove(library);
    EXPECT_EQ(outcome(EffectSlot::FloatingNotes), prefix + "No such file or directory");

    // Over the 64 MiB cap (a sparse file): refused before the device reads it.
    {
        const int fd = ::open(library.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // ftruncate makes the file 67'108'865 bytes, one over MAX_LIBRARY_BYTES, without writing
        // its contents.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(MAX_LIBRARY_BYTES + 1)), 0);
        ::close(fd);
    }
    const std::size_t calls = device_->newLibraryCalls();
    EXPECT_EQ(outcome(EffectSlot::FloatingNotes), prefix + "the file is larger than 67108864 bytes");
    // An unchanged call count shows the size is checked before the device is asked to read the
    // file.
    EXPECT_EQ(device_->newLibraryCalls(), calls);

    // The device's own failure text.
    testing::write_file(library, testing::library_for(valid_manifest(EffectSlot::FloatingNotes)));
    device_->setNewLibraryError(plat::Error(std::string(plat::gpu::kErrorDomain), 2, "scripted refusal"));
    // The device's description is passed on after the path prefix. The log check that follows
    // shows that a library failure logs nothing.
    EXPECT_EQ(outcome(EffectSlot::FloatingNotes), prefix + "scripted refusal");
    EXPECT_TRUE(log_.messages().empty());
}

TEST_F(EffectLoadTest, LibraryPathThatIsNotUtf8) {
    // Byte 0xFF cannot occur in UTF-8, so the package path cannot be turned into a resource path.
    const std::string folder = "Glass\xFF";
    tree_.write_package(folder, valid_manifest(EffectSlot::GlassWave));
    EXPECT_EQ(outcome(EffectSlot::GlassWave),
              discover(EffectSlot::GlassWave, tree_, "invalid resource path"));
    // Discovery fails before the device is reached.
    EXPECT_EQ(device_->newLibraryCalls(), 0u);
}

} // namespace
} // namespace cantovela::metal
