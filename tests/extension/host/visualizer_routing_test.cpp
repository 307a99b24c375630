// The visualizer routing against main-app-sim's control server: surfaces
// messages, assignments and their acknowledgements, the control permit,
// topology, disconnects and reconnects.

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "common/control/control_frame.hpp"
#include "extension/host/routing_rig.hpp"
#include "native-runtime/wallpaper-runtime/exports.hpp"

namespace cantovela::host::testing {
namespace {

// Entries become (display, ready, background) tuples in a multiset, so comparison ignores order
// but still counts duplicates. A surface without a display appears with display 0.
std::multiset<std::tuple<std::uint32_t, bool, std::uint64_t>> entriesOf(const sim::SurfacesMessage& m) {
    std::multiset<std::tuple<std::uint32_t, bool, std::uint64_t>> out;
    for (const auto& e : m.entries)
        out.emplace(e.display, e.ready, e.background);
    return out;
}

TEST_F(RoutingFixture, SurfacesMessagesFollowEveryChangeOfTheRecords) {
    ASSERT_TRUE(startServer());
    auto a = std::make_shared<TestSurface>(7);
    auto b = std::make_shared<TestSurface>(std::nullopt);
    routing().registerSurface(a->id, a->display, false, routingDidApply(a));
    // The spectrum starts hidden, before registration returns.
    EXPECT_EQ(a->applies(), std::vector<Applied>{HIDDEN});
    // The initial hidden apply already runs on the surface's own queue.
    EXPECT_TRUE(a->last().onSurfaceQueue);
    routing().registerSurface(b->id, b->display, false, routingDidApply(b));
    ASSERT_TRUE(waitSettled());

    auto r = record(0);
    ASSERT_TRUE(r.hello);
    EXPECT_EQ(r.hello->flag, 0);
    // The hello carries the renderer build in the form buildIdentityBytes gives for its 64
    // characters, plus protocol version 10.
    EXPECT_EQ(r.hello->build, *control::buildIdentityBytes(std::string_view(CANTOVELA_RENDERER_BUILD, 64)));
    EXPECT_EQ(r.hello->protocol_version, 10);
    // Both surfaces are listed as not ready with background 0. b has no display and appears as 0.
    EXPECT_EQ(entriesOf(*r.latest_surfaces),
              (std::multiset<std::tuple<std::uint32_t, bool, std::uint64_t>>{{7, false, 0}, {0, false, 0}}));
    auto snapshot = routing().snapshot();
    EXPECT_TRUE(snapshot.connected);
    EXPECT_EQ(snapshot.session, r.session);
    EXPECT_EQ(snapshot.connection, r.connection);

    // markReady and unregister send even for ids that are not registered;
    // an unchanged background revision sends nothing.
    std::uint64_t generation = snapshot.generation;
    std::size_t count = r.surfaces_count;
    routing().markReady(a->id);
    routing().markReady(plat::Uuid::random());
    routing().noteBackgroundApplied(a->id, 0);
    routing().noteBackgroundApplied(a->id, 41);
    routing().noteBackgroundApplied(plat::Uuid::random(), 41);
    routing().unregister(b->id);
    routing().unregister(b->id);
    ASSERT_TRUE(waitSettled());
    r = record(0);
    // Five messages are sent: two markReady, the background change to 41 for a, and two
    // unregisters. Background 0 for a is unchanged and sends nothing, and so does background 41
    // for the unknown id.
    EXPECT_EQ(r.surfaces_count, count + 5);
    // Each surfaces message advances the generation by one, so five messages add five.
    EXPECT_EQ(r.latest_surfaces->generation, generation + 5);
    EXPECT_EQ(entriesOf(*r.latest_surfaces),
              (std::multiset<std::tuple<std::uint32_t, bool, std::uint64_t>>{{7, true, 41}}));
    const auto& history = r.surfaces;
    ASSERT_GE(history.size(), 5u);
    // Counting back from the two unregister messages, size minus 3 is the message after the
    // background change: a is ready with 41, and b is still listed.
    EXPECT_EQ(entriesOf(history[history.size() - 3]),
              (std::multiset<std::tuple<std::uint32_t, bool, std::uint64_t>>{{7, true, 41}, {0, false, 0}}));
    // No permit is granted before an assignment has been accepted.
    EXPECT_TRUE(permits_.calls().empty()); // no assignment yet
}

TEST_F(RoutingFixture, AcceptedAssignmentIsAppliedGrantedAndAcknowledged) {
    ASSERT_TRUE(startServer());
    auto one = std::make_shared<TestSurface>(1);
    auto twoA = std::make_shared<TestSurface>(2);
    auto twoB = std::make_shared<TestSurface>(2);
    auto none = std::make_shared<TestSurface>(std::nullopt);
    for (const auto& s : {one, twoA, twoB, none})
        add(s);
    ASSERT_TRUE(waitSettled());

    sim::AssignmentStep step;
    step.revision = 5;
    step.topology = 9;
    // Display 2 is in the hidden set, so both of its surfaces get false with their layout, while
    // display 1 shows the spectrum. The record for display 3 has no surface to reach.
    step.hidden = {{2, 77}};
    step.layouts = {layoutRecord(1, 0.5f), layoutRecord(2, 0.25f), layoutRecord(3, 0.75f)};
    ASSERT_TRUE(server_->send_assignment(0, step));
    ASSERT_TRUE(waitAcks(0, 1));

    const auto r = record(0);
    const std::uint64_t generation = routing().snapshot().generation;
    // The acknowledgement echoes session, connection and revision 5, along with the routing's
    // current generation.
    EXPECT_EQ(r.acknowledgements.at(0),
              (sim::AcknowledgementMessage{r.session, r.connection, 5, generation}));
    EXPECT_EQ(one->last(), (Applied{true, layoutOf(step.layouts[0])}));
    EXPECT_EQ(twoA->last(), (Applied{false, layoutOf(step.layouts[1])}));
    EXPECT_EQ(twoB->last(), (Applied{false, layoutOf(step.layouts[1])}));
    EXPECT_EQ(none->last(), HIDDEN);
    for (const auto& s : {one, twoA, twoB, none}) {
        // Two applies each: registration's hidden state and this assignment, all on the surface
        // queue.
        EXPECT_EQ(s->count(), 2u);
        EXPECT_TRUE(s->last().onSurfaceQueue);
    }
    const auto permits = permits_.calls();
    ASSERT_EQ(permits.size(), 1u);
    EXPECT_EQ(permits[0].identity, ownAuditToken()); // the server's token
    EXPECT_EQ(permits[0].session, r.session);
    EXPECT_EQ(permits[0].connection, r.connection);
    const auto snapshot = routing().snapshot();
    EXPECT_EQ(snapshot.appliedRevision, 5u);
    EXPECT_EQ(snapshot.topology, 9u);

    // Exactly 44 bytes: no display set, no layouts - the spectrum shows on
    // every surface with a display and every layout goes. Every surface is
    // called again, changed or not.
    sim::AssignmentStep empty;
    empty.revision = 6;
    ASSERT_TRUE(server_->send_assignment(0, empty));
    ASSERT_TRUE(waitAcks(0, 2));
    // The payload of this empty step measures 44 bytes.
    EXPECT_EQ(record(0).assignments.back().payload_size, 44u);
    EXPECT_EQ(one->last(), (Applied{true, std::nullopt}));
    EXPECT_EQ(twoA->last(), (Applied{true, std::nullopt}));
    EXPECT_EQ(none->last(), HIDDEN);
    EXPECT_EQ(none->count(), 3u);
    // Each accepted assignment grants the permit again, giving two calls.
    EXPECT_EQ(permits_.calls().size(), 2u);
}

// A malformed assignment, or any frame other than an assignment.
struct BadMessage {
    std::string name;
    std::function<void(sim::AssignmentStep&)> shape; // an assignment shaped so
    std::uint16_t frameKind = 0;                     // or a bare frame of this kind
    // Sent only when shape is null; the test checks shape first to choose between send_assignment
    // and send_frame.
    std::vector<std::uint8_t> framePayload;
};

// Leaves frameKind 0 and the payload empty; a set shape is what sends the case as an assignment.
BadMessage shaped(std::string name, std::function<void(sim::AssignmentStep&)> shape) {
    return BadMessage{std::move(name), std::move(shape), 0, {}};
}
// A null shape makes the test send the kind and payload as a bare frame.
BadMessage frame(std::string name, std::uint16_t kind, std::vector<std::uint8_t> payload) {
    return BadMessage{std::move(name), nullptr, kind, std::move(payload)};
}

// Each case changes one thing from an otherwise valid assignment, or sends a frame that is not an
// assignment. The test below expects every one to end the session with nothing of it applied.
std::vector<BadMessage> badMessages() {
    using Step = sim::AssignmentStep;
    return {
        shaped("43 bytes", [](Step& s) { s.payload = std::vector<std::uint8_t>(43, 0); }),
        shaped("other session", [](Step& s) { s.session = 0x5e55; }),
        shaped("other connection", [](Step& s) { s.connection = 999; }),
        shaped("count 65",
               [](Step& s) {
                   for (std::uint32_t d = 1; d <= 65; ++d)
                       s.hidden.push_back({d, 1});
               }),
        shaped("count beyond the payload",
               [](Step& s) {
                   s.hidden = {{1, 1}};
                   // The declared count of 2 claims more entries than the payload holds.
                   s.declared_count = 2;
               }),
        shaped("31 bytes after the display set",
               [](Step& s) {
                   s.hidden = {{1, 1}};
                   s.trailing = std::vector<std::uint8_t>(31, 0);
               }),
        shaped("zero in the display set",
               [](Step& s) {
                   s.hidden = {{1, 1}, {2, 0}};
               }),
        shaped("record for display 0",
               [](Step& s) {
                   s.layouts = {layoutRecord(1, 0.5f), layoutRecord(0, 0.5f)};
               }),
        shaped("two records for one display",
               [](Step& s) {
                   s.layouts = {layoutRecord(1, 0.5f), layoutRecord(1, 0.25f)};
               }),
        shaped("centre x 1.5",
               [](Step& s) {
                   s.layouts = {layoutRecord(1, 0.5f), layoutRecord(2, 1.5f)};
               }),
        shaped("65 records",
               [](Step& s) {
                   for (std::uint32_t d = 1; d <= 65; ++d)
                       s.layouts.push_back(layoutRecord(d, 0.5f));
               }),
        frame("readiness reply", 7, {1, 0, 0}),
        frame("second welcome", 2, std::vector<std::uint8_t>(16, 0)),
        frame("kind 3", 3, {}),
    };
}

TEST_F(RoutingFixture, MalformedOrUnexpectedMessagesEndTheSession) {
    ASSERT_TRUE(startServer());
    auto one = std::make_shared<TestSurface>(1);
    auto two = std::make_shared<TestSurface>(2);
    add(one);
    add(two);
    const auto cases = badMessages();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const BadMessage& c = cases[i];
        SCOPED_TRACE(c.name);
        // Connection i is the routing's attempt after i failed sessions.
        ASSERT_TRUE(waitSettled(i));
        // An accepted assignment first, so that the failure has something to undo.
        sim::AssignmentStep good;
        good.layouts = {layoutRecord(1, 0.5f)};
        // A one-layout assignment is acknowledged first, so the failure has an applied layout and
        // a granted permit to undo.
        ASSERT_TRUE(server_->send_assignment(i, good));
        ASSERT_TRUE(waitAcks(i, 1));
        ASSERT_EQ(one->last(), (Applied{true, layoutOf(good.layouts[0])}));
        const std::size_t applied = one->count();
        const std::size_t permits = permits_.calls().size();

        if (c.shape) {
            sim::AssignmentStep bad;
            bad.revision = 50;
            c.shape(bad);
            ASSERT_TRUE(server_->send_assignment(i, bad));
        } else {
            ASSERT_TRUE(server_->send_frame(i, c.frameKind, c.framePayload));
        }
        // Ending a session leads to a reconnect delay. gate_ records each sleep and holds it until
        // release, so the i-th case is the (i+1)-th sleep.
        ASSERT_TRUE(gate_.waitForSleeps(i + 1));
        EXPECT_EQ(gate_.sleeps().back(), std::chrono::seconds(1));

        // Nothing of it was applied: the only call after it is the
        // disconnect's apply(false, none), and the permit is revoked.
        const auto r = record(i);
        // The bad message got no acknowledgement; only the good one is counted.
        EXPECT_EQ(r.acknowledgement_count, 1u);
        EXPECT_TRUE(r.failure.empty()) << r.failure;
        EXPECT_EQ(one->count(), applied + 1);
        EXPECT_EQ(one->last(), HIDDEN);
        EXPECT_EQ(two->last(), HIDDEN);
        const auto calls = permits_.calls();
        ASSERT_EQ(calls.size(), permits + 1);
        // A revocation is a permit call with no identity and zero session and connection.
        EXPECT_FALSE(calls.back().identity);
        EXPECT_EQ(calls.back().session, 0u);
        EXPECT_EQ(calls.back().connection, 0u);
        EXPECT_FALSE(routing().snapshot().connected);
        EXPECT_TRUE(waitRecords([&](const auto& rs) { return rs[i].closed_by_client; }));
        // Release lets the routing reconnect, and the next case waits on connection i + 1.
        gate_.release();
    }
}

TEST_F(RoutingFixture, StaleGenerationIsIgnoredWithoutAcknowledgement) {
    ASSERT_TRUE(startServer());
    auto one = std::make_shared<TestSurface>(1);
    add(one);
    ASSERT_TRUE(waitSettled());

    // One generation behind, and 10 bytes too long besides.
    sim::AssignmentStep stale;
    // One generation behind the routing's current one, so the assignment is dropped without an
    // acknowledgement.
    stale.generation_offset = -1;
    stale.trailing = std::vector<std::uint8_t>(10, 0xEE);
    ASSERT_TRUE(server_->send_assignment(0, stale));
    // An assignment for the generation before markReady of an unknown id.
    sim::AssignmentStep overtaken;
    // Captures the generation before markReady advances it, so this assignment arrives one
    // generation behind.
    overtaken.generation = routing().snapshot().generation;
    routing().markReady(plat::Uuid::random());
    ASSERT_TRUE(server_->send_assignment(0, overtaken));

    // The reader takes frames in order: the first acknowledgement is the
    // current assignment's, and the session went on.
    ASSERT_TRUE(waitSettled());
    sim::AssignmentStep current;
    current.revision = 12;
    ASSERT_TRUE(server_->send_assignment(0, current));
    ASSERT_TRUE(waitAcks(0, 1));
    ASSERT_TRUE(barrier());
    const auto r = record(0);
    EXPECT_EQ(r.acknowledgement_count, 1u);
    EXPECT_EQ(r.acknowledgements.at(0).revision, 12u);
    EXPECT_EQ(r.acknowledgements.at(0).generation, r.assignments.back().generation);
    EXPECT_EQ(server_->connections().size(), 1u);
    // Neither stale assignment applied anything: only registration and the current assignment
    // reached the surface.
    EXPECT_EQ(one->count(), 2u); // registration and the current assignment
    EXPECT_EQ(permits_.calls().size(), 1u);
    // The current assignment carried no layouts, so the spectrum shows without one.
    EXPECT_EQ(one->last(), (Applied{true, std::nullopt}));
}

TEST_F(RoutingFixture, RevisionZeroIsAcknowledgedWithoutTopology) {
    ASSERT_TRUE(startServer());
    auto one = std::make_shared<TestSurface>(1);
    add(one);
    routing().report(placement(10), one->id);
    flushReports(); // before any assignment: nothing to send
    ASSERT_TRUE(waitSettled());

    sim::AssignmentStep zero;
    zero.revision = 0;
    ASSERT_TRUE(server_->send_assignment(0, zero));
    ASSERT_TRUE(waitAcks(0, 1));
    // Revision 0 is acknowledged and the permit granted, yet the report below yields no topology
    // message.
    EXPECT_EQ(record(0).acknowledgements.at(0).revision, 0u);
    EXPECT_EQ(permits_.calls().size(), 1u);
    routing().report(placement(10), one->id);
    flushReports();
    ASSERT_TRUE(barrier());
    EXPECT_EQ(record(0).topology_count, 0u);

    sim::AssignmentStep three;
    three.revision = 3;
    three.topology = 0xABCDEF;
    ASSERT_TRUE(server_->send_assignment(0, three));
    ASSERT_TRUE(waitTopologies(0, 1));
    const auto r = record(0);
    const auto& t = r.topologies.at(0);
    EXPECT_EQ(t.session, r.session);
    EXPECT_EQ(t.connection, r.connection);
    EXPECT_EQ(t.applied_revision, 3u);
    // The topology carries the generation of the latest surfaces message.
    EXPECT_EQ(t.generation, r.latest_surfaces->generation);
    EXPECT_EQ(t.topology, 0xABCDEFu);
    ASSERT_EQ(t.displays.size(), 1u);
    const auto& d = t.displays[0];
    EXPECT_EQ(d.display, 1u);
    const std::array<float, 6> fields{d.min_x, d.min_y, d.width, d.height, d.canvas_width, d.canvas_height};
    // These values come from the fixture's placement(10); its argument is min_x, as the later
    // report test shows.
    EXPECT_EQ(fields, (std::array<float, 6>{10, 20, 120, 36, 1440, 900}));
    EXPECT_EQ(d.source, 0xfeedu);
    EXPECT_FALSE(d.dark_ink);
    // The acknowledgement went first.
    EXPECT_EQ(r.acknowledgement_count, 2u);
}

TEST_F(RoutingFixture, ReportsCoalesceAndConflictingDisplaysAreLeftOut) {
    ASSERT_TRUE(startServer());
    auto a = std::make_shared<TestSurface>(1);
    auto b = std::make_shared<TestSurface>(1);
    auto c = std::make_shared<TestSurface>(2);
    auto notReady = std::make_shared<TestSurface>(3);
    auto noDisplay = std::make_shared<TestSurface>(std::nullopt);
    for (const auto& s : {a, b, c, noDisplay})
        add(s);
    // Added with false; the report for it below leaves display 3 out of the topology.
    add(notReady, false);
    ASSERT_TRUE(waitSettled());
    sim::AssignmentStep step;
    step.revision = 1;
    ASSERT_TRUE(server_->send_assignment(0, step));
    ASSERT_TRUE(waitTopologies(0, 1)); // after the acknowledgement, with nothing to place yet
    EXPECT_TRUE(record(0).topologies.at(0).displays.empty());

    // Ten reports, one deferred send, one message.
    for (int i = 0; i < 2; ++i) {
        routing().report(placement(10), a->id);
        routing().report(placement(10), b->id);
        routing().report(placement(30), c->id);
        routing().report(placement(40), notReady->id);
        routing().report(placement(50), noDisplay->id);
    }
    (void)routing().snapshot();
    // Ten reports queue a single deferred send with a 10 ms delay.
    EXPECT_EQ(scheduler_.pending(), 1u);
    EXPECT_EQ(scheduler_.delays().back(), std::chrono::milliseconds(10));
    flushReports();
    ASSERT_TRUE(waitTopologies(0, 2));
    auto displays = record(0).topologies.at(1).displays;
    // a and b agree on display 1 at 10, and c gives display 2. The not-ready surface and the
    // surface without a display add nothing.
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(displays[0].display, 1u);
    EXPECT_EQ(displays[0].min_x, 10.0f);
    EXPECT_EQ(displays[1].display, 2u);
    EXPECT_EQ(displays[1].min_x, 30.0f);

    // Two surfaces of display 1 disagree: display 1 is left out.
    routing().report(placement(10, 0xfeed, true), b->id);
    flushReports();
    ASSERT_TRUE(waitTopologies(0, 3));
    displays = record(0).topologies.at(2).displays;
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].display, 2u);

    // 1.5 s later only b has reported again: a and c are stale, and display
    // 1 is b's alone.
    clock_.advance(1500ms);
    routing().report(placement(10, 0xfeed, true), b->id);
    flushReports();
    ASSERT_TRUE(waitTopologies(0, 4));
    displays = record(0).topologies.at(3).displays;
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].display, 1u);
    EXPECT_TRUE(displays[0].dark_ink);
    // Four topology messages so far: one after the assignment and one per flush.
    EXPECT_EQ(record(0).topology_count, 4u);
}

TEST_F(RoutingFixture, TopologyConsidersTheLowest64Displays) {
    ASSERT_TRUE(startServer());
    // Displays 1...65, and a second surface on display 5 that disagrees.
    std::vector<PlainSurface> surfaces;
    for (std::uint32_t d = 1; d <= 65; ++d)
        surfaces.push_back(PlainSurface{d});
    surfaces.push_back(PlainSurface{5});
    for (const auto& s : surfaces)
        add(s);
    ASSERT_TRUE(waitSettled());
    ASSERT_TRUE(server_->send_assignment(0, sim::AssignmentStep{}));
    ASSERT_TRUE(waitTopologies(0, 1));
    for (std::size_t i = 0; i < surfaces.size(); ++i)
        routing().report(placement(i + 1 == surfaces.size() ? 999 : 5), surfaces[i].id);
    flushReports();
    ASSERT_TRUE(waitTopologies(0, 2));
    const auto displays = record(0).topologies.at(1).displays;
    std::vector<std::uint32_t> ids;
    for (const auto& d : displays)
        ids.push_back(d.display);
    std::vector<std::uint32_t> expected;
    for (std::uint32_t d = 1; d <= 64; ++d)
        if (d != 5) expected.push_back(d);
    // The conflicting display 5 still uses one of the 64 places. The list is therefore 1 to 64
    // without 5, 63 displays, and 65 stays out.
    EXPECT_EQ(ids, expected);
}

TEST_F(RoutingFixture, NewLayoutDropsTheStalePlacement) {
    ASSERT_TRUE(startServer());
    auto one = std::make_shared<TestSurface>(1);
    add(one);
    ASSERT_TRUE(waitSettled());
    sim::AssignmentStep first;
    first.layouts = {layoutRecord(1, 0.5f)};
    ASSERT_TRUE(server_->send_assignment(0, first));
    ASSERT_TRUE(waitTopologies(0, 1));
    routing().report(placement(10), one->id);
    flushReports();
    ASSERT_TRUE(waitTopologies(0, 2));
    ASSERT_EQ(record(0).topologies.at(1).displays.size(), 1u);

    // The same layout keeps the placement; a new one drops it.
    ASSERT_TRUE(server_->send_assignment(0, first));
    ASSERT_TRUE(waitTopologies(0, 3));
    // Resending the identical layout keeps the placement that was reported.
    EXPECT_EQ(record(0).topologies.at(2).displays.size(), 1u);
    sim::AssignmentStep moved;
    moved.layouts = {layoutRecord(1, 0.25f)};
    ASSERT_TRUE(server_->send_assignment(0, moved));
    ASSERT_TRUE(waitTopologies(0, 4));
    // A changed layout drops the placement until the surface reports again.
    EXPECT_TRUE(record(0).topologies.at(3).displays.empty());
    EXPECT_EQ(one->last(), (Applied{true, layoutOf(moved.layouts[0])}));
}

TEST_F(RoutingFixture, DisconnectHidesRevokesAndReconnectsAfterOneSecond) {
    ASSERT_TRUE(startServer());
    auto one = std::make_shared<TestSurface>(1);
    auto two = std::make_shared<TestSurface>(2);
    add(one);
    add(two);
    ASSERT_TRUE(waitSettled());
    sim::AssignmentStep step;
    step.topology = 31;
    step.layouts = {layoutRecord(1, 0.5f)};
    ASSERT_TRUE(server_->send_assignment(0, step));
    ASSERT_TRUE(waitAcks(0, 1));
    routing().report(placement(10), one->id);
    flushReports();
    ASSERT_EQ(one->last(), (Applied{true, layoutOf(step.layouts[0])}));
    ASSERT_EQ(two->last(), (Applied{true, std::nullopt}));
    const std::uint64_t generation = routing().snapshot().generation;

    // Stopping the server ends the session from the routing's side.
    server_->stop();
    ASSERT_TRUE(gate_.waitForSleeps(1));
    // One sleep of one second before the next attempt.
    EXPECT_EQ(gate_.sleeps(), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1)});
    EXPECT_EQ(one->last(), HIDDEN);
    EXPECT_EQ(two->last(), HIDDEN);
    auto calls = permits_.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The disconnect revokes the permit, making a second permit call.
    EXPECT_FALSE(calls.back().identity);
    auto snapshot = routing().snapshot();
    EXPECT_FALSE(snapshot.connected);
    EXPECT_EQ(snapshot.session, 0u);
    EXPECT_EQ(snapshot.connection, 0u);
    EXPECT_EQ(snapshot.appliedRevision, 0u);
    EXPECT_EQ(snapshot.topology, 31u); // survives
    // The generation does not change on disconnect.
    EXPECT_EQ(snapshot.generation, generation);
    // Layouts and media are cleared on every surface.
    for (const auto& [id, s] : snapshot.surfaces) {
        EXPECT_FALSE(s.layout);
        EXPECT_FALSE(s.media);
    }

    // With no server each attempt fails the same way, about once a second.
    const std::size_t applied = one->count();
    gate_.release();
    ASSERT_TRUE(gate_.waitForSleeps(2));
    // Each failed attempt applies hidden once more and revokes again, reaching three permit calls.
    EXPECT_EQ(one->count(), applied + 1);
    EXPECT_EQ(one->last(), HIDDEN);
    EXPECT_EQ(permits_.calls().size(), 3u);

    // A surface registered meanwhile still advances the generation.
    auto three = std::make_shared<TestSurface>(3);
    add(three);
    ASSERT_TRUE(startServer());
    gate_.release();
    ASSERT_TRUE(waitSettled(0));
    const auto r = record(0);
    EXPECT_EQ(r.latest_surfaces->generation, generation + 3); // register, markReady, didConnect
    EXPECT_EQ(r.latest_surfaces->entries.size(), 3u);
    EXPECT_TRUE(routing().snapshot().connected);
}

TEST_F(RoutingFixture, FailedWriteShutsTheSessionDown) {
    // 315 surfaces do not fit one surfaces message: the write fails and the
    // session ends, after every reconnect.
    ASSERT_TRUE(startServer());
    // 314 surfaces, added with false, still fit in one surfaces message.
    for (std::uint32_t d = 1; d <= 314; ++d)
        add(PlainSurface{d}, false);
    ASSERT_TRUE(waitSettled());
    EXPECT_EQ(record(0).latest_surfaces->entries.size(), 314u);

    auto extra = std::make_shared<TestSurface>(315);
    // The 315th registration makes the message too large, so the write fails, the session ends and
    // a sleep follows.
    routing().registerSurface(extra->id, extra->display, false, routingDidApply(extra));
    ASSERT_TRUE(gate_.waitForSleeps(1));
    EXPECT_EQ(extra->last(), HIDDEN);
    gate_.release();
    ASSERT_TRUE(gate_.waitForSleeps(2));
    // The routing reconnects once, and that connection's first surfaces message fails too, so
    // record(1) has none.
    EXPECT_EQ(server_->connections().size(), 2u);
    EXPECT_EQ(record(1).surfaces_count, 0u);
}

TEST_F(RoutingFixture, InvalidBuildIdentityNeverConnects) {
    ASSERT_TRUE(startServer());
    for (const std::string& build :
         {std::string(64, '0'), std::string(63, 'a') + "g", "+1" + std::string(62, 'a')}) {
        SCOPED_TRACE(build);
        auto options = this->options();
        // Writes exactly the string's 64 bytes into the routing's buffer.
        options.rendererBuild = [build](std::uint8_t* out) { std::copy(build.begin(), build.end(), out); };
        makeRouting(options);
        auto one = std::make_shared<TestSurface>(1);
        add(one);
        dropRouting(); // waits for the connection worker, which ended at once
        EXPECT_TRUE(server_->connections().empty());
        EXPECT_TRUE(gate_.sleeps().empty());
        EXPECT_TRUE(permits_.calls().empty());
        // Registration still gave the surface its initial hidden apply.
        EXPECT_EQ(one->applies(), std::vector<Applied>{HIDDEN});
    }
}

TEST_F(RoutingFixture, RefusedServerIsLoggedOncePerDistinctVerdict) {
    ASSERT_TRUE(startServer());
    plat::LogCapture capture;
    // Six scripted peer-check verdicts, then the real same-user check. The routing counts across
    // reconnects through the shared index next.
    auto verdicts =
        std::make_shared<std::vector<std::int32_t>>(std::vector<std::int32_t>{-1, -1, -1, 13, 13, -1});
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    auto options = this->options();
    const auto accept = sameUserPeer();
    options.socket.peerCheck = [=](int socket, std::uint8_t* token) {
        const std::size_t i = next->fetch_add(1);
        return i < verdicts->size() ? (*verdicts)[i] : accept(socket, token);
    };
    makeRouting(options);
    auto one = std::make_shared<TestSurface>(1);
    add(one);
    // Each refused attempt sleeps once; releasing all six lets the seventh attempt through.
    for (std::size_t i = 1; i <= 6; ++i) {
        ASSERT_TRUE(gate_.waitForSleeps(i));
        gate_.release();
    }
    ASSERT_TRUE(waitSettled(6)); // the seventh attempt is accepted
    for (const auto& s : gate_.sleeps())
        EXPECT_EQ(s, std::chrono::seconds(1));

    std::vector<std::string> refusals;
    for (const auto& e : capture.entries()) {
        if (e.subsystem == "com.orelin.Cantovela.LiveWallpaper" && e.category == "Extension" &&
            e.level == plat::LogLevel::error)
            refusals.push_back(e.message);
    }
    // A verdict is logged only when it differs from the previous one. The run -1, -1, -1, 13, 13,
    // -1 logs three times: -1, 13, -1.
    ASSERT_EQ(refusals.size(), 3u);
    EXPECT_NE(refusals[0].find("(-1)"), std::string::npos) << refusals[0];
    EXPECT_NE(refusals[1].find("(13)"), std::string::npos) << refusals[1];
    EXPECT_NE(refusals[2].find("(-1)"), std::string::npos) << refusals[2];
    EXPECT_EQ(one->last(), HIDDEN);
    EXPECT_TRUE(permits_.calls().size() == 6u); // one revocation per failed attempt
}

TEST(RoutingDidApplyTest, RunsOnTheSurfaceQueueWhileTheSurfaceLives) {
    auto surface = std::make_shared<TestSurface>(4);
    const RoutingApply apply = routingDidApply(surface);
    const auto layout = layoutOf(layoutRecord(4, 0.5f));
    apply(true, layout);
    // Applying through the wrapper reaches the surface while it lives, and the call runs on its
    // queue.
    EXPECT_EQ(surface->applies(), (std::vector<Applied>{{true, layout}}));
    EXPECT_TRUE(surface->last().onSurfaceQueue);
    std::weak_ptr<TestSurface> weak = surface;
    surface.reset();
    EXPECT_TRUE(weak.expired());
    apply(false, std::nullopt); // a released surface: nothing happens
}

} // namespace
} // namespace cantovela::host::testing
