// The routing's payloads as main-app-sim's control server writes and reads
// them.

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "common/control/control_frame.hpp"
#include "extension/host/routing_messages.hpp"
#include "extension/host/routing_rig.hpp"

namespace cantovela::host::testing {
namespace {

TEST(RoutingMessagesTest, SurfacesAndTopologyAreReadBackByTheServer) {
    // The second entry uses the largest 64-bit value for its last field, which must survive the
    // round trip.
    const std::vector<SurfaceEntry> entries{{0, false, 0}, {69733248, true, 0xFFFFFFFFFFFFFFFFull}};
    const auto surfaces = encodeSurfaces(0x0102030405060708ull, entries);
    // An 8-byte generation followed by 13 bytes per entry; an empty list is just the 8-byte
    // header.
    ASSERT_EQ(surfaces.size(), 8u + 13u * 2);
    const auto decoded = sim::decode_surfaces(surfaces);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->generation, 0x0102030405060708ull);
    EXPECT_EQ(decoded->entries,
              (std::vector<sim::SurfaceEntry>{{0, false, 0}, {69733248, true, 0xFFFFFFFFFFFFFFFFull}}));
    EXPECT_EQ(encodeSurfaces(1, {}).size(), 8u);

    // Frame corners are those of the standardized rectangle.
    const MediaControlPlacement flipped{plat::Rect(100.5, 60, -40, -20), plat::Size(2560, 1440), 42, true};
    const std::vector<std::pair<std::uint32_t, MediaControlPlacement>> records{{1, placement(10)},
                                                                               {9, flipped}};
    const auto topology = encodeTopology({1, 2, 3, 4, 5}, records);
    // Five 64-bit header fields take 40 bytes, followed by 37 bytes per display record.
    ASSERT_EQ(topology.size(), 40u + 37u * 2);
    const auto t = sim::decode_topology(topology);
    ASSERT_TRUE(t);
    const std::array<std::uint64_t, 5> header{t->session, t->connection, t->applied_revision, t->generation,
                                              t->topology};
    // The header fields come back in the order they were passed: session, connection, applied
    // revision, generation, topology.
    EXPECT_EQ(header, (std::array<std::uint64_t, 5>{1, 2, 3, 4, 5}));
    ASSERT_EQ(t->displays.size(), 2u);
    const auto& d = t->displays[1];
    EXPECT_EQ(d.display, 9u);
    const std::array<float, 6> fields{d.min_x, d.min_y, d.width, d.height, d.canvas_width, d.canvas_height};
    EXPECT_EQ(fields, (std::array<float, 6>{60.5f, 40, 40, 20, 2560, 1440}));
    EXPECT_EQ(d.source, 42u);
    EXPECT_TRUE(d.dark_ink);
}

TEST(RoutingMessagesTest, LargestAssignmentDecodesWhole) {
    sim::AssignmentStep step;
    for (std::uint32_t d = 1; d <= 64; ++d) {
        // d % 3 cycles through 0, 1 and 2, so hidden ids repeat and include 0.
        step.hidden.push_back({d % 3, d}); // ids may repeat and be 0
        step.layouts.push_back(layoutRecord(d + 100, 0.5f));
    }
    const auto payload = sim::encode_assignment(step, 1, 2, 3, 4, nullptr);
    // 64 hidden entries and 64 layouts give a 2860-byte payload, which must decode whole.
    ASSERT_EQ(payload.size(), 2860u);
    const auto header = decodeAssignmentHeader(payload);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->generation, 4u);
    EXPECT_EQ(header->topology, step.topology);
    const auto body = decodeAssignmentBody(payload);
    ASSERT_TRUE(body) << body.error().debugDescription();
    EXPECT_EQ(body->hiddenDisplays.size(), 64u);
    EXPECT_EQ(body->hiddenDisplays[2], 0u);
    ASSERT_EQ(body->layouts.size(), 64u);
    // Layouts are keyed by display id, d + 100, so the last record is found under 164.
    EXPECT_EQ(body->layouts.at(164), layoutOf(step.layouts.back()));

    // A failure is the codec's invalid-value error.
    const std::vector<std::uint8_t> cut(payload.begin(), payload.end() - 1);
    const auto refused = decodeAssignmentBody(cut);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(plat::kCocoaErrorDomain, control::COCOA_CODER_INVALID_VALUE));
    // A header decode of 43 zero bytes is refused.
    EXPECT_FALSE(decodeAssignmentHeader(std::vector<std::uint8_t>(43, 0)));
}

} // namespace
} // namespace cantovela::host::testing
