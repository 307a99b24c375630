// Deliveries on one data connection: what is stored, acknowledged or refused.

#include <cstring>
#include <string>
#include <vector>

#include "native-runtime/wallpaper-runtime/feed_fixture.hpp"
#include "platform/core/byte_order.hpp"

namespace cantovela::wallpaper_runtime::testing {
namespace {

class FeedDeliveryTest : public FeedFixture {};

TEST_F(FeedDeliveryTest, StoresFrameAndMediaAndAcknowledgesTheSequence) {
    sim::Delivery d = delivery(7, 3, R"({"title":"A"})");
    d.with_style(sim::STYLE_SILK_RIBBONS).with_value(wire::BANDS_INDEX + 5, 2.0f);
    ASSERT_TRUE(start_server({{d}}));
    grant();
    ASSERT_TRUE(wait_acks(0, 1));

    const sim::ConnectionRecord r = record(0);
    ASSERT_TRUE(r.hello);
    EXPECT_EQ(r.hello->session, SESSION);
    EXPECT_EQ(r.hello->connection, CONNECTION);
    EXPECT_EQ(r.acks, (std::vector<std::uint64_t>{7}));
    EXPECT_EQ(feed().feed_error(), 0);

    const auto c = copy();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->sequence, 7u);
    EXPECT_EQ(c->values[wire::STYLE_INDEX], 1.0f); // silk-ribbons is style index 1
    EXPECT_EQ(c->values[wire::BANDS_INDEX + 5], 1.0f);
    EXPECT_EQ(c->values[wire::BANDS_INDEX], 0.5f);
    EXPECT_EQ(c->mirror_reserve, 0.0);
    EXPECT_EQ(media(), R"({"title":"A"})");
    EXPECT_EQ(media_revision(), 1u);
}

TEST_F(FeedDeliveryTest, StoredFrameAndMediaExpire750MillisecondsAfterStoring) {
    ASSERT_TRUE(start_server({{delivery(1, 1, "A")}}));
    grant();
    ASSERT_TRUE(wait_acks(0, 1));

    clock_.advance(750ms);
    EXPECT_TRUE(copy());
    EXPECT_EQ(media(), "A");
    clock_.advance(1ns);
    EXPECT_FALSE(copy());
    EXPECT_EQ(media(), std::nullopt);
    EXPECT_FALSE(feed().latest_frame());
}

TEST_F(FeedDeliveryTest, RepeatedSequenceIsAcknowledgedButDoesNotRefreshTheFrame) {
    ASSERT_TRUE(start_server({{delivery(1, 1, "A"), pause_step(), delivery(1, 1)}}));
    grant();
    ASSERT_TRUE(wait_acks(0, 1));
    clock_.advance(500ms);
    server_gate_.release();
    ASSERT_TRUE(wait_acks(0, 2));
    EXPECT_EQ(record(0).acks, (std::vector<std::uint64_t>{1, 1}));

    clock_.advance(250ms); // 750 ms after the first copy was stored
    EXPECT_TRUE(copy());
    clock_.advance(1ms);
    EXPECT_FALSE(copy());
}

// The media envelope rules, one connection each.
struct EnvelopeCase {
    const char* name;
    std::vector<sim::Step> script;
    const char* failure; // null: the connection keeps streaming
    std::vector<std::uint64_t> acks;
    std::optional<std::string> media;
    std::uint64_t local_revision;
    std::uint64_t last_sequence;
};

// Plays one connection's script and checks how it ended.
void check_envelope_case(const EnvelopeCase& c) {
    SCOPED_TRACE(c.name);
    FeedRig rig;
    ASSERT_TRUE(rig.start_server({c.script}));
    rig.grant();
    if (c.failure) {
        ASSERT_TRUE(rig.failures_.wait_for(1));
        EXPECT_EQ(rig.failures_.text(0), c.failure);
        EXPECT_EQ(rig.failures_.entries()[0].feed_error, -1);
        EXPECT_EQ(rig.feed().feed_error(), -1);
        ASSERT_TRUE(rig.wait_closed(0));
    } else {
        ASSERT_TRUE(rig.wait_acks(0, c.acks.size()));
        EXPECT_EQ(rig.failures_.size(), 0u);
    }
    EXPECT_EQ(rig.record(0).acks, c.acks);
    EXPECT_EQ(rig.media(), c.media);
    EXPECT_EQ(rig.media_revision(), c.local_revision);
    const auto frame = rig.copy();
    EXPECT_EQ(frame ? frame->sequence : 0, c.last_sequence);
}

TEST(FeedDeliveryEnvelopeTest, EmptyEnvelopesOnlyConfirmTheMediaOfTheConnection) {
    const std::vector<EnvelopeCase> cases = {
        {"first envelope without payload",
         {delivery(1, 1)},
         "Missing wallpaper media snapshot",
         {},
         {},
         0,
         0},
        {"empty envelope with another revision",
         {delivery(1, 1, "A"), delivery(2, 2)},
         "Missing wallpaper media snapshot",
         {1},
         "A",
         1,
         1},
        {"empty envelope with the same revision",
         {delivery(1, 1, "A"), delivery(2, 1)},
         nullptr,
         {1, 2},
         "A",
         1,
         2},
        {"payload again under the same revision",
         {delivery(1, 1, "A"), delivery(2, 1, "B")},
         nullptr,
         {1, 2},
         "B",
         2,
         2},
    };
    for (const EnvelopeCase& c : cases)
        check_envelope_case(c);
}

// A repeated frame drops the payload it came with. The connection's revision
// must stay that of the media actually stored: an empty envelope naming the
// dropped payload's revision is refused (the server then sends the media
// again on a new connection), one naming the stored media's revision is
// accepted.
TEST(FeedDeliveryEnvelopeTest, PayloadDroppedWithARepeatedFrameDoesNotSetTheRevision) {
    const std::vector<EnvelopeCase> cases = {
        {"empty envelope naming the dropped payload",
         {delivery(1, 5, "A"), delivery(1, 6, "B"), delivery(2, 6)},
         "Missing wallpaper media snapshot",
         {1, 1},
         "A",
         1,
         1},
        {"empty envelope naming the stored media",
         {delivery(1, 5, "A"), delivery(1, 6, "B"), delivery(2, 5)},
         nullptr,
         {1, 1, 2},
         "A",
         1,
         2},
    };
    for (const EnvelopeCase& c : cases)
        check_envelope_case(c);
}

// A frame packet stamped `age` before the clock's wall time, as raw bytes.
std::vector<std::uint8_t> packet_bytes(const plat::Clock& clock, std::chrono::nanoseconds age = 0ns,
                                       std::uint64_t sequence = 1) {
    const auto p =
        wire::encode_frame_packet(sequence, static_cast<std::uint64_t>(clock.wallNanoseconds() - age.count()),
                                  sim::Delivery::default_values());
    return {p.begin(), p.end()};
}

std::vector<std::uint8_t> envelope_bytes(std::uint64_t revision, std::uint32_t length) {
    const auto e = wire::MediaEnvelope{revision, length}.encode();
    return {e.begin(), e.end()};
}

std::vector<std::uint8_t> join(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(FeedDeliveryTest, MalformedOrStaleDeliveriesEndTheConnection) {
    struct Case {
        const char* name;
        std::vector<sim::Step> script;
        const char* failure;
    };
    auto version_9 = [&] {
        auto bytes = packet_bytes(clock_);
        plat::storeLittleEndian16(bytes.data() + wire::PACKET_VERSION_OFFSET, 9);
        return join(bytes, envelope_bytes(1, 0));
    };
    const std::vector<Case> cases = {
        {"stream ends inside a packet",
         {sim::RawBytes{std::vector<std::uint8_t>(100, 0)}, sim::Close{}},
         "failed to fill whole buffer"},
        {"version 9", {sim::RawBytes{version_9()}}, "Invalid or stale wallpaper frame"},
        {"wire style code 1",
         {delivery(1, 1, "A").with_value(wire::STYLE_INDEX, 1.0f)},
         "Invalid or stale wallpaper frame"},
        {"gain above 1.5",
         {delivery(1, 1, "A").with_value(wire::GAIN_INDEX, 1.6f)},
         "Invalid or stale wallpaper frame"},
        {"frame 751 ms old",
         {[] {
             auto d = delivery(1, 1, "A");
             d.age = 751ms;
             return d;
         }()},
         "Invalid or stale wallpaper frame"},
        {"frame 1 ms in the future",
         {[] {
             auto d = delivery(1, 1, "A");
             d.age = -1ms;
             return d;
         }()},
         "Invalid or stale wallpaper frame"},
        {"revision 0", {delivery(1, 0, "A")}, "Invalid wallpaper media envelope"},
        {"length above 4 MiB",
         {sim::RawBytes{join(packet_bytes(clock_), envelope_bytes(1, 4194305))}},
         "Invalid wallpaper media envelope"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeedRig rig;
        ASSERT_TRUE(rig.start_server({c.script}));
        rig.grant();
        ASSERT_TRUE(rig.failures_.wait_for(1));
        EXPECT_EQ(rig.failures_.text(0), c.failure);
        EXPECT_EQ(rig.failures_.entries()[0].feed_error, -1);
        ASSERT_TRUE(rig.wait_finished(0));
        EXPECT_EQ(rig.record(0).ack_count, 0u);
        EXPECT_FALSE(rig.copy());
    }
}

TEST_F(FeedDeliveryTest, DeliveryIsStaleWhenTheWindowPassesWhileItArrives) {
    // The feed reads the wall clock once for the frame and once for the whole
    // delivery; this clock has moved 751 ms on by the second reading.
    SteppingWallClock feed_clock(clock_.wallNanoseconds(), 751ms);
    FeedOptions options = feed_options();
    options.clock = &feed_clock;
    make_feed(std::move(options));
    ASSERT_TRUE(start_server({{delivery(1, 1, "A")}}));
    grant();
    ASSERT_TRUE(failures_.wait_for(1));
    EXPECT_EQ(failures_.text(0), "Stale wallpaper delivery");
    EXPECT_EQ(failures_.entries()[0].feed_error, -1);
    ASSERT_TRUE(wait_closed(0));
    EXPECT_EQ(record(0).ack_count, 0u);
}

TEST_F(FeedDeliveryTest, MirrorReserveIsKeptForAnUnmirroredLightTrace) {
    struct Case {
        std::uint8_t style;
        bool mirrored;
        double reserve;
    };
    const std::vector<Case> cases = {
        {sim::STYLE_LIGHT_TRACE, false, 0.13},
        {sim::STYLE_LIGHT_TRACE, true, 0.0},
        {sim::STYLE_GLASS_WAVE, false, 0.0},
        {sim::STYLE_FLOATING_NOTES, false, 0.0},
    };
    sim::Script script;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto d = delivery(i + 1, 1, i == 0 ? "A" : "");
        d.with_style(cases[i].style).with_mirror(cases[i].mirrored);
        script.push_back(d);
        script.push_back(pause_step());
    }
    ASSERT_TRUE(start_server({script}));
    grant();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(wait_acks(0, i + 1));
        const auto c = copy();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->sequence, i + 1);
        EXPECT_EQ(c->mirror_reserve, cases[i].reserve);
        server_gate_.release();
    }
}

} // namespace
} // namespace cantovela::wallpaper_runtime::testing
