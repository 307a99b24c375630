#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "native-runtime/wallpaper-ipc/packet_builder.hpp"
#include "native-runtime/wallpaper-ipc/wallpaper_wire.hpp"

namespace cantovela::wallpaper_wire {
namespace {

using testing::PacketBuilder;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

struct DecodeCase {
    std::string name;
    std::function<void(PacketBuilder&)> change;
    bool accepted;
    // Checks on the decoded frame, when accepted.
    std::function<void(const Frame&)> check = [](const Frame&) {};
};

std::function<void(const Frame&)> expect_value(std::size_t index, float expected) {
    return [=](const Frame& f) { EXPECT_EQ(f.values[index], expected) << "value " << index; };
}

std::function<void(PacketBuilder&)> set(std::size_t index, float v) {
    return [=](PacketBuilder& b) { b.value(index, v); };
}

void expect_zero_material(const Frame& f) {
    for (std::size_t k = MATERIAL_INDEX; k < MATERIAL_INDEX + 16; ++k)
        EXPECT_EQ(f.values[k], 0.0f) << k;
}

const DecodeCase DECODE_CASES[] = {
    {"Defaults", [](PacketBuilder&) {}, true,
     [](const Frame& f) {
         EXPECT_EQ(f.sequence, 0x0102030405060708ull);
         EXPECT_EQ(f.values, PacketBuilder::default_values());
     }},
    // Header
    {"Length1403", [](PacketBuilder& b) { b.length = 1403; }, false},
    {"Length1405", [](PacketBuilder& b) { b.length = 1405; }, false},
    {"Empty", [](PacketBuilder& b) { b.length = 0; }, false},
    {"WrongMagic", [](PacketBuilder& b) { b.magic = "TGWS"; }, false},
    {"Version9", [](PacketBuilder& b) { b.version = 9; }, false},
    {"Version11", [](PacketBuilder& b) { b.version = 11; }, false},
    {"BandCount63", [](PacketBuilder& b) { b.band_count = 63; }, false},
    {"SequenceKeptTimestampDropped",
     [](PacketBuilder& b) {
         b.sequence = ~0ull;
         b.timestamp_ns = 0;
     },
     true, [](const Frame& f) { EXPECT_EQ(f.sequence, ~0ull); }},
    // Clamped values 0 … 321
    {"OpacityNaNIsZero", set(0, NaN), true, expect_value(0, 0.0f)},
    {"BandAboveOneIsOne", set(5, 2.0f), true, expect_value(5, 1.0f)},
    {"BandNegativeIsZero", set(5, -0.5f), true, expect_value(5, 0.0f)},
    {"Row4NegativeInfinityIsZero", set(300, -INF), true, expect_value(300, 0.0f)},
    {"Scalar321InfinityIsZero", set(321, INF), true, expect_value(321, 0.0f)},
    {"Scalar321WithinRangeKept", set(321, 0.375f), true, expect_value(321, 0.375f)},
    // Ranged scalars
    {"Gain1_5Accepted", set(GAIN_INDEX, 1.5f), true, expect_value(GAIN_INDEX, 1.5f)},
    {"Gain0_5Accepted", set(GAIN_INDEX, 0.5f), true, expect_value(GAIN_INDEX, 0.5f)},
    {"GainAbove1_5", set(GAIN_INDEX, std::nextafter(1.5f, 2.0f)), false},
    {"GainBelow0_5", set(GAIN_INDEX, std::nextafter(0.5f, 0.0f)), false},
    {"GainNaN", set(GAIN_INDEX, NaN), false},
    {"Scalar323Infinite", set(SCALAR_323_INDEX, INF), false},
    {"Scalar323Zero", set(SCALAR_323_INDEX, 0.0f), false},
    {"DisplayHeight1_25Kept", set(DISPLAY_HEIGHT_INDEX, 1.25f), true,
     expect_value(DISPLAY_HEIGHT_INDEX, 1.25f)},
    {"DisplayHeight0_4", set(DISPLAY_HEIGHT_INDEX, 0.4f), false},
    // Flags
    {"MirrorHalf", set(MIRROR_INDEX, 0.5f), false},
    {"MirrorZero", set(MIRROR_INDEX, 0.0f), true, expect_value(MIRROR_INDEX, 0.0f)},
    {"MaterialFlagTwo", set(MATERIAL_FLAG_INDEX, 2.0f), false},
    {"HeldOne", set(HELD_INDEX, 1.0f), true, expect_value(HELD_INDEX, 1.0f)},
    {"HeldNaN", set(HELD_INDEX, NaN), false},
    // Style codes
    {"StyleCode3IsSilk", set(STYLE_INDEX, 3.0f), true, expect_value(STYLE_INDEX, 1.0f)},
    {"StyleCode5IsClassic", set(STYLE_INDEX, 5.0f), true, expect_value(STYLE_INDEX, 2.0f)},
    {"StyleCode7IsNotes", set(STYLE_INDEX, 7.0f), true, expect_value(STYLE_INDEX, 3.0f)},
    {"StyleCode8IsTrace", set(STYLE_INDEX, 8.0f), true, expect_value(STYLE_INDEX, 4.0f)},
    {"StyleCode1", set(STYLE_INDEX, 1.0f), false},
    {"StyleCode2", set(STYLE_INDEX, 2.0f), false},
    {"StyleCode4", set(STYLE_INDEX, 4.0f), false},
    {"StyleCode6", set(STYLE_INDEX, 6.0f), false},
    {"StyleCode9", set(STYLE_INDEX, 9.0f), false},
    {"StyleCodeFraction", set(STYLE_INDEX, 3.5f), false},
    {"StyleCodeNaN", set(STYLE_INDEX, NaN), false},
    // Material
    {"NotesSizeOutOfRange",
     [](PacketBuilder& b) {
         b.material(7, 1, {0.5f, 0.5f, 0.5f, 0.5f, 1.0f});
     },
     false},
    {"NotesSizeOutOfRangeWithoutFlag",
     [](PacketBuilder& b) {
         b.material(7, 0, {0.5f, 0.5f, 0.5f, 0.5f, 1.0f, 9.0f, NaN});
     },
     true, expect_zero_material},
    {"NotesValidKeepsOnlyItsFiveValues",
     [](PacketBuilder& b) {
         b.material(7, 1, {0.1f, 0.2f, 0.3f, 1.4f, 2.0f, 9.0f, NaN, -1.0f, INF, 5.0f});
     },
     true,
     [](const Frame& f) {
         const float kept[] = {0.1f, 0.2f, 0.3f, 1.4f, 2.0f};
         for (std::size_t k = 0; k < 16; ++k)
             EXPECT_EQ(f.values[MATERIAL_INDEX + k], k < 5 ? kept[k] : 0.0f) << k;
     }},
    {"TracePeak3",
     [](PacketBuilder& b) {
         b.material(8, 1, {1.0f, 3.0f, 0, 0, 0, 0, 0, 0, 0, 0, 1.0f});
     },
     true, expect_value(MATERIAL_INDEX + 1, 3.0f)},
    {"TraceColourNaN",
     [](PacketBuilder& b) {
         b.material(8, 1, {1.0f, 1.0f, 0, 0, NaN, 0, 0, 0, 0, 0, 1.0f});
     },
     false},
    {"GlassRearTooLow",
     [](PacketBuilder& b) {
         b.material(0, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.2f});
     },
     false},
    {"ClassicWidthKept",
     [](PacketBuilder& b) {
         b.material(5, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.9f});
     },
     true, expect_value(MATERIAL_INDEX + 15, 0.9f)},
};

class FrameDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(FrameDecodeTest, AppliesTheDecodeRules) {
    const DecodeCase& c = GetParam();
    PacketBuilder builder;
    c.change(builder);
    const std::vector<std::uint8_t> bytes = builder.bytes();
    const std::optional<Frame> frame = Frame::decode(bytes);
    ASSERT_EQ(frame.has_value(), c.accepted);
    if (frame) c.check(*frame);
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameDecodeTest, ::testing::ValuesIn(DECODE_CASES),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

TEST(FramePacketTest, ValuesAreLittleEndianAtTheirOffsets) {
    PacketBuilder builder;
    builder.sequence = 0x1122334455667788ull;
    builder.timestamp_ns = 0x0A0B0C0D0E0F1011ull;
    builder.value(344, 1.0f);
    const Packet packet = encode_frame_packet(builder.sequence, builder.timestamp_ns, builder.values);
    const std::uint8_t head[] = {'T',  'G',  'S',  'S',  10,   0,    64,   0,    0x88, 0x77, 0x66, 0x55,
                                 0x44, 0x33, 0x22, 0x11, 0x11, 0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), packet.begin()));
    // 1.0f is 0x3F800000: value 0 (opacity) and value 344 (held).
    const std::uint8_t one[] = {0x00, 0x00, 0x80, 0x3F};
    EXPECT_TRUE(std::equal(std::begin(one), std::end(one), packet.begin() + 24));
    EXPECT_TRUE(std::equal(std::begin(one), std::end(one), packet.begin() + 24 + 4 * 344));
    EXPECT_EQ(packet.size(), 1404u);

    const Frame frame = *Frame::decode(packet);
    EXPECT_EQ(frame.sequence, builder.sequence);
    EXPECT_EQ(frame.values, builder.values);
}

// A silent frame of the given wire style and mirror flag.
Frame silent_frame(float style_code, float mirror) {
    PacketBuilder builder;
    for (std::size_t k = BANDS_INDEX; k < BANDS_INDEX + BAND_COUNT; ++k)
        builder.value(k, 0.0f);
    builder.value(STYLE_INDEX, style_code).value(MIRROR_INDEX, mirror);
    return *Frame::decode(builder.bytes());
}

TEST(UpperFractionTest, ZeroHeightCoversEverything) {
    for (float code : {0.0f, 3.0f, 5.0f, 7.0f, 8.0f})
        for (float mirror : {0.0f, 1.0f})
            EXPECT_EQ(silent_frame(code, mirror).upper_fraction(0.0f), 1.0f) << code;
}

TEST(UpperFractionTest, LightTraceWithoutMirrorReservesItsShare) {
    // At 1130 points the extent is taken on 1000: 0.2296, then (e + 0.13) / 1.13.
    EXPECT_NEAR(silent_frame(8, 0).upper_fraction(1130.0f), (0.2296f + 0.13f) / 1.13f, 2e-6f);
    EXPECT_NEAR(silent_frame(8, 1).upper_fraction(1000.0f), 0.2296f, 2e-6f);
    // Only light-trace reserves it.
    EXPECT_NEAR(silent_frame(0, 0).upper_fraction(1000.0f), 0.2656f, 2e-6f);
}

TEST(UpperFractionTest, ReadsEachRowFromItsValues) {
    // Silk follows rows 1 to 3 (values 65–256): the last of them counts.
    Frame silk = silent_frame(3, 1);
    silk.values[256] = 1.0f;
    EXPECT_NEAR(silk.upper_fraction(1000.0f), 0.808025f, 2e-6f);
    // Classic follows row 4 (values 257–320).
    Frame classic = silent_frame(5, 1);
    classic.values[320] = 0.5f;
    EXPECT_NEAR(classic.upper_fraction(1000.0f), 0.501525f, 2e-6f);
    // The gain comes from value 322: φ(0.5) = 0.6 with g = 1.5.
    Frame glass = silent_frame(0, 1);
    glass.values[64] = 0.5f;
    glass.values[GAIN_INDEX] = 1.5f;
    EXPECT_NEAR(glass.upper_fraction(1000.0f), 0.6079f, 2e-6f);
}

} // namespace
} // namespace cantovela::wallpaper_wire
