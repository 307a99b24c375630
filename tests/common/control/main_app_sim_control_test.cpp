// The control socket client against main-app-sim's control server: the
// handshake and its failures, the renderer side (assignments, recording of
// surfaces, topology and acknowledgements), readiness replies, and the
// signed main-app-sim with the real peer checks on both ends.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/control/control_test_support.hpp"
#include "main-app-sim/lib/control_server.hpp"
#include "native-runtime/wallpaper-ipc/wallpaper_wire.hpp"
#include "platform/identity/audit_token.hpp"
#include "support/signed_main_app_sim.hpp"

namespace cantovela::control::testing {
namespace {

namespace sim = main_app_sim;
using Bytes = std::vector<std::uint8_t>;
using Records = std::vector<sim::ControlConnectionRecord>;
using cantovela::testing::SignedMainAppSim;
using sim::Token;

// Build identity sent in every hello in this file. The handshake test checks that the server
// records these same bytes, so changing it changes no expectation.
const ControlIdentity BUILD =
    *buildIdentityBytes("f4ce3e26f0c4cafb1f83dda8478975c882f3fddb63f5434ead63ba342664bc96");

// Encodes a surfaces message as an 8-byte generation, then 13 bytes per entry: a 4-byte display, a
// ready byte (1 or 0) and an 8-byte background. For example, generation 7 with four entries gives
// 8 + 4 * 13 = 60 bytes. Entries are written in the given order, including duplicates.
Bytes surfacesPayload(std::uint64_t generation, const std::vector<sim::SurfaceEntry>& entries) {
    Bytes out;
    appendUInt64(out, generation);
    for (const auto& e : entries) {
        appendUInt32(out, e.display);
        appendUInt8(out, e.ready ? 1 : 0);
        appendUInt64(out, e.background);
    }
    return out;
}

// Encodes a readiness query as an 8-byte notBefore, an 8-byte revision only when one is given, and
// then 4 bytes per display. For example, queryPayload(0, 9, {5}) is 20 bytes, and queryPayload(0,
// nullopt, {}) is just the 8-byte notBefore.
Bytes queryPayload(std::uint64_t notBefore, std::optional<std::uint64_t> revision,
                   const std::vector<std::uint32_t>& displays) {
    Bytes out;
    appendUInt64(out, notBefore);
    if (revision) appendUInt64(out, *revision);
    for (auto d : displays)
        appendUInt32(out, d);
    return out;
}

// Decoded readiness reply: a ready byte, a 16-bit count and 32-byte tokens. The whole payload is
// kept so tests can compare raw bytes even when count and tokens disagree.
struct Reply {
    std::uint16_t kind = 0;
    std::uint8_t ready = 0;
    std::uint16_t count = 0;
    std::vector<Token> tokens;
    Bytes payload;
};

Reply parseReply(const ReceivedFrame& frame) {
    Reply r{frame.kind, 0, 0, {}, frame.payload};
    // Payloads under 3 bytes keep only kind and payload, with ready and count left at zero.
    if (frame.payload.size() < 3) return r;
    r.ready = frame.payload[0];
    r.count = *readUInt16(frame.payload, 1);
    // Tokens are cut in whole 32-byte steps from offset 3, independently of count. Trailing bytes
    // short of a token are dropped, so {1,1,0} yields count 1 with no tokens, and 3 + 64 bytes
    // yields tokens at offsets 3 and 35.
    for (std::size_t at = 3; at + 32 <= frame.payload.size(); at += 32) {
        Token t{};
        std::copy_n(frame.payload.begin() + static_cast<std::ptrdiff_t>(at), 32, t.begin());
        r.tokens.push_back(t);
    }
    return r;
}

// Fixture that runs a main-app-sim control server on dir_/c.sock and opens clients to the same
// path. Records are indexed by connection, in the order the tests rely on.
class ControlServerTest : public ::testing::Test {
  protected:
    // Stops the server before members are destroyed. Since server_ is declared after dir_, it is
    // destroyed first, while the folder holding its socket still exists.
    ~ControlServerTest() override {
        if (server_) server_->stop();
    }

    // The fixed session 0x5E55 is what every Welcome in these tests carries. The 300 ms
    // await_timeout bounds scripted AwaitMessages steps. The scripted-renderer test depends on it
    // expiring.
    void start(sim::ControlScript script = {}, sim::ControlServer::ClientCheck check = nullptr) {
        sim::ControlServer::Options options;
        options.socket_path = dir_ / "c.sock";
        options.script = std::move(script);
        options.client_check = std::move(check);
        options.session = 0x5E55;
        options.await_timeout = std::chrono::milliseconds(300);
        auto server = sim::ControlServer::start(std::move(options));
        // On failure this assertion returns only from start, and server_ stays null.
        ASSERT_TRUE(server) << server.error().debugDescription();
        server_ = std::move(server).value();
    }

    // Uses testOptions, which sets the same-user peer check and applies bound as the read bound
    // and both socket timeouts. On failure it records a nonfatal failure and returns nullptr, so
    // callers assert on the pointer.
    std::shared_ptr<WallpaperControlSocket> open(std::chrono::milliseconds bound = CONTROL_IO_BOUND) {
        auto socket = WallpaperControlSocket::init(dir_ / "c.sock", testOptions(bound));
        EXPECT_TRUE(socket) << socket.error().debugDescription();
        return socket ? *socket : nullptr;
    }

    // Polls the server's connection records until the predicate holds, giving up after WAIT.
    bool waitRecords(const std::function<bool(const Records&)>& predicate) {
        return server_->wait_until(predicate, WAIT);
    }
    // True only once a record exists at index and matches. The predicate is never called on a
    // missing record.
    bool waitRecord(std::size_t index,
                    const std::function<bool(const sim::ControlConnectionRecord&)>& predicate) {
        return waitRecords([&](const Records& rs) { return rs.size() > index && predicate(rs[index]); });
    }

    TempDir dir_;
    std::unique_ptr<sim::ControlServer> server_;
};

// ---- Handshake ----------------------------------------------------------------

TEST_F(ControlServerTest, HandshakeSendsHelloAndReturnsTheWelcomeNumbers) {
    start();
    // Two connections in turn, flag false then true. Each gets its own record, so the loop index
    // doubles as the record index.
    for (bool flag : {false, true}) {
        auto socket = open();
        ASSERT_TRUE(socket);
        const auto welcome = socket->handshake(BUILD, flag);
        ASSERT_TRUE(welcome) << welcome.error().debugDescription();
        const std::size_t index = flag ? 1 : 0;
        // The welcome can reach the client before the server has stored the hello in its record,
        // so the test waits rather than reading the record at once.
        ASSERT_TRUE(waitRecord(index, [](const auto& r) { return r.hello.has_value(); }));
        const auto record = server_->connection(index);
        // Connection numbers start at 1 for each server, so the second connection is welcomed as
        // {0x5E55, 2}.
        EXPECT_EQ(*welcome, (Welcome{0x5E55, index + 1}));
        EXPECT_EQ(record.session, welcome->session);
        EXPECT_EQ(record.connection, welcome->connection);
        EXPECT_EQ(record.hello->flag, flag ? 1 : 0);
        EXPECT_EQ(record.hello->build, BUILD);
        EXPECT_EQ(record.hello->protocol_version, wallpaper_wire::PROTOCOL_VERSION);
        // The server records the client's audit token. The client here is this process.
        EXPECT_EQ(record.token, ownAuditToken());
    }
}

TEST_F(ControlServerTest, WelcomeOfTheWrongSizeOrKindEndsTheHandshake) {
    sim::ControlScript script;
    // Builds a WelcomeSpec from its defaults with one change applied.
    auto welcome = [](auto change) {
        sim::WelcomeSpec w;
        change(w);
        return w;
    };
    // Each new connection takes the next spec in order, so row i in rows below meets spec i. The
    // specs are two wrong lengths, two wrong kinds, and a close with no welcome.
    script.welcomes = {welcome([](auto& w) { w.length = 15; }), welcome([](auto& w) { w.length = 17; }),
                       welcome([](auto& w) { w.kind = 4; }), welcome([](auto& w) { w.kind = 7; }),
                       welcome([](auto& w) { w.close = true; })};
    start(script);
    struct Row {
        const char* name;
        bool cocoa;
        std::int64_t code;
    };
    // Bad framing must surface as the Cocoa coder-invalid-value error. A connection closed before
    // any welcome must surface as POSIX ECONNRESET.
    const Row rows[] = {{"15 bytes", true, COCOA_CODER_INVALID_VALUE},
                        {"17 bytes", true, COCOA_CODER_INVALID_VALUE},
                        {"kind 4", true, COCOA_CODER_INVALID_VALUE},
                        {"kind 7", true, COCOA_CODER_INVALID_VALUE},
                        {"closed", false, ECONNRESET}};
    for (const Row& row : rows) {
        auto socket = open();
        ASSERT_TRUE(socket);
        const auto welcome = socket->handshake(BUILD, false);
        ASSERT_FALSE(welcome) << row.name;
        EXPECT_TRUE(row.cocoa ? isCocoa(welcome.error(), row.code)
                              : isPosix(welcome.error(), static_cast<int>(row.code)))
            << row.name << ": " << welcome.error().debugDescription();
    }
}

TEST_F(ControlServerTest, SilentWelcomeTimesOutTheHandshake) {
    sim::ControlScript script;
    script.welcomes.resize(1);
    script.welcomes[0].silent = true;
    start(script);
    // With the server silent, the 150 ms bound set through testOptions is what ends the handshake,
    // as ETIMEDOUT.
    auto socket = open(150ms);
    ASSERT_TRUE(socket);
    const auto welcome = socket->handshake(BUILD, true);
    ASSERT_FALSE(welcome);
    EXPECT_TRUE(isPosix(welcome.error(), ETIMEDOUT)) << welcome.error().debugDescription();
}

TEST_F(ControlServerTest, ClientRefusedByTheServerIsClosed) {
    // The client check refuses every peer, so the server closes before any welcome.
    start({}, [](int) { return false; });
    auto socket = open();
    ASSERT_TRUE(socket);
    const auto welcome = socket->handshake(BUILD, false);
    ASSERT_FALSE(welcome);
    // The close may show up while the hello is being sent (EPIPE) or while the welcome is being
    // read (ECONNRESET), so both are accepted.
    EXPECT_TRUE(isPosix(welcome.error(), ECONNRESET) || isPosix(welcome.error(), EPIPE))
        << welcome.error().debugDescription();
    ASSERT_TRUE(waitRecord(0, [](const auto& r) { return r.finished; }));
    EXPECT_TRUE(server_->connection(0).client_rejected);
    EXPECT_FALSE(server_->connection(0).hello);
}

// ---- Renderer side ------------------------------------------------------------

TEST_F(ControlServerTest, GeneratorAnswersSurfacesAndRecordsWhatTheRendererSends) {
    start();
    auto socket = open();
    ASSERT_TRUE(socket);
    const auto welcome = socket->handshake(BUILD, false);
    ASSERT_TRUE(welcome);
    // A permit exists for exactly the welcomed session and connection pair. The next connection
    // number was never issued, so it has no permit.
    EXPECT_TRUE(server_->permits(welcome->session, welcome->connection));
    EXPECT_FALSE(server_->permits(welcome->session, welcome->connection + 1));
    // Reads from here on are not held to the readBound given in testOptions.
    socket->setBoundedReads(false);

    // Entries are display 5 (ready, background 3), display 0, display 9, and display 5 again. The
    // reply must hold layouts only for 5 and 9, so display 0 gets none and the duplicate 5 appears
    // once.
    ASSERT_TRUE(
        socket->send(ControlMessageKind::surfaces,
                     surfacesPayload(7, {{5, true, 3}, {0, false, 0}, {9, false, 0}, {5, false, 1}})));
    const auto frame = socket->receive();
    ASSERT_TRUE(frame) << frame.error().debugDescription();
    ASSERT_EQ(frame->kind, raw(ControlMessageKind::assignment));
    const Bytes& a = frame->payload;
    // Assignment layout: a 44-byte head (session at 0, connection at 8, revision at 16, generation
    // at 24, a 64-bit field at 32, a 32-bit hidden count at 40). Then come 12 bytes per hidden
    // display and 32 bytes per layout. Here that is 44 + 0 + 2 * 32 = 108.
    ASSERT_EQ(a.size(), 44u + 2 * 32u); // no display set; layouts for displays 5 and 9
    EXPECT_EQ(readUInt64(a, 0), welcome->session);
    EXPECT_EQ(readUInt64(a, 8), welcome->connection);
    EXPECT_EQ(readUInt64(a, 16), 1u); // revision
    EXPECT_EQ(readUInt64(a, 24), 7u); // generation echoed
    EXPECT_EQ(readUInt32(a, 40), 0u);
    // Layout order is not fixed, so the two display numbers are sorted before comparing.
    std::vector<std::uint32_t> displays = {*readUInt32(a, 44), *readUInt32(a, 76)};
    std::sort(displays.begin(), displays.end());
    EXPECT_EQ(displays, (std::vector<std::uint32_t>{5, 9}));
    // Each layout is a 4-byte display followed by seven float32 values at +4 to +28. The rectangle
    // check allows 1.0001 so float rounding at the edge still passes.
    for (std::int64_t r : {44, 76}) {
        const float cx = *readFloat32(a, r + 4), cy = *readFloat32(a, r + 8), size = *readFloat32(a, r + 12);
        const float ux = *readFloat32(a, r + 16), uy = *readFloat32(a, r + 20);
        const float uw = *readFloat32(a, r + 24), uh = *readFloat32(a, r + 28);
        EXPECT_TRUE(cx >= 0 && cx <= 1 && cy >= 0 && cy <= 1 && size >= -1 && size <= 4);
        EXPECT_TRUE(ux >= 0 && uy >= 0 && uw > 0 && uh > 0 && ux + uw <= 1.0001f && uy + uh <= 1.0001f);
    }

    // An acknowledgement is four 64-bit values: session, connection, revision 1 and generation 7,
    // 32 bytes in all.
    Bytes ack;
    for (std::uint64_t v : {welcome->session, welcome->connection, std::uint64_t{1}, std::uint64_t{7}})
        appendUInt64(ack, v);
    ASSERT_TRUE(socket->send(ControlMessageKind::acknowledgement, ack));
    // Topology is session, connection, revision, generation, and a display count of 1. Each
    // display then adds a 4-byte number, six floats, an 8-byte source and a dark-ink byte, for 40
    // + 37 = 77 bytes.
    Bytes topology;
    for (std::uint64_t v :
         {welcome->session, welcome->connection, std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{1}})
        appendUInt64(topology, v);
    appendUInt32(topology, 5);
    for (float f : {10.0f, 20.0f, 300.0f, 60.0f, 1920.0f, 1080.0f})
        appendFloat32(topology, f);
    appendUInt64(topology, 42);
    appendUInt8(topology, 1);
    ASSERT_TRUE(socket->send(ControlMessageKind::topology, topology));

    // Topology is sent last on this stream, so once it is recorded the surfaces and the
    // acknowledgement are in the record as well.
    ASSERT_TRUE(waitRecord(0, [](const auto& r) { return r.topology_count == 1; }));
    const auto record = server_->connection(0);
    ASSERT_EQ(record.surfaces.size(), 1u);
    EXPECT_EQ(record.surfaces[0].generation, 7u);
    EXPECT_EQ(record.surfaces[0].entries[0], (sim::SurfaceEntry{5, true, 3}));
    ASSERT_EQ(record.assignments.size(), 1u);
    ASSERT_EQ(record.acknowledgements.size(), 1u);
    EXPECT_EQ(record.acknowledgements[0],
              (sim::AcknowledgementMessage{welcome->session, welcome->connection, 1, 7}));
    ASSERT_EQ(record.topologies.size(), 1u);
    ASSERT_EQ(record.topologies[0].displays.size(), 1u);
    const auto& placement = record.topologies[0].displays[0];
    EXPECT_EQ(placement.display, 5u);
    // The third float comes back as width and the sixth as canvas_height.
    EXPECT_EQ(placement.width, 300.0f);
    EXPECT_EQ(placement.canvas_height, 1080.0f);
    EXPECT_EQ(placement.source, 42u);
    EXPECT_TRUE(placement.dark_ink);

    // Dropping the last reference closes the renderer. The server then marks the record
    // closed_by_client and withdraws the permit.
    socket.reset(); // the renderer goes: its permit goes with it
    ASSERT_TRUE(waitRecord(0, [](const auto& r) { return r.finished; }));
    EXPECT_TRUE(server_->connection(0).closed_by_client);
    EXPECT_FALSE(server_->permits(welcome->session, welcome->connection));
}

TEST_F(ControlServerTest, GeneratedAssignmentsCarryTheScriptsDisplaySetAndLayouts) {
    // hidden given as a string rather than an array is rejected by the parser.
    EXPECT_FALSE(sim::parse_control_script(R"({"control": {"generated": {"hidden": "9"}}})"));
    auto script = sim::parse_control_script(
        R"({"control": {"generated": {"hidden": [9], "layouts": [{"display": 5, "values": [0.8, 0.75, -1, 0, 0, 1, 1]}]}}})");
    ASSERT_TRUE(script) << script.error().debugDescription();
    // This script hides display 9 and gives display 5 seven fixed layout values. Display 9 is left
    // to generated_layout.
    start(*script);
    auto socket = open();
    ASSERT_TRUE(socket);
    ASSERT_TRUE(socket->handshake(BUILD, false));
    socket->setBoundedReads(false);

    // Every surfaces message is answered, each time with the display set and
    // the given layout; displays without one get the generator's.
    for (std::uint64_t generation : {3, 4}) {
        ASSERT_TRUE(socket->send(ControlMessageKind::surfaces,
                                 surfacesPayload(generation, {{5, true, 0}, {9, true, 0}})));
        const auto frame = socket->receive();
        ASSERT_TRUE(frame) << frame.error().debugDescription();
        const Bytes& a = frame->payload;
        // One hidden display (12 bytes) plus layouts for both displays gives 44 + 12 + 64 = 120
        // bytes.
        ASSERT_EQ(a.size(), 44u + 12u + 2 * 32u);
        EXPECT_EQ(readUInt64(a, 24), generation);
        EXPECT_EQ(readUInt32(a, 40), 1u);
        EXPECT_EQ(readUInt32(a, 44), 9u);
        // A hidden display listed only by number is sent with the 64-bit value 1.
        EXPECT_EQ(readUInt64(a, 48), 1u);
        EXPECT_EQ(readUInt32(a, 56), 5u);
        EXPECT_EQ(readFloat32(a, 60), 0.8f);
        EXPECT_EQ(readFloat32(a, 64), 0.75f);
        EXPECT_EQ(readFloat32(a, 68), -1.0f);
        // The hidden display 9 still gets a layout, taken from generated_layout(9).
        EXPECT_EQ(readUInt32(a, 88), 9u);
        EXPECT_EQ(readFloat32(a, 92), sim::generated_layout(9).values[0]);
    }
}

TEST_F(ControlServerTest, ScriptedRendererPlaysItsStepsInOrder) {
    sim::ControlScript script;
    // The stale step reuses the surfaces' generation minus one (4 becomes 3), hides display 3 with
    // value 0x99, and appends 10 raw bytes. That makes 44 + 12 + 10 = 66 bytes with no layout.
    sim::AssignmentStep stale;
    stale.generation_offset = -1;
    stale.hidden = {{3, 0x99}};
    stale.trailing = Bytes(10, 0xEE);
    // The explicit step sets revision 77 and the 64-bit field at offset 32 to 0xABCD, with one
    // layout and no hidden displays: 44 + 32 = 76 bytes.
    sim::AssignmentStep explicitOne;
    explicitOne.revision = 77;
    explicitOne.topology = 0xABCD;
    explicitOne.layouts = {sim::generated_layout(3)};
    // The steps run in order for the first renderer: wait for one surfaces message, send two
    // assignments, send a raw frame of kind 7 with payload {1,0,0}, then wait for one
    // acknowledgement.
    script.renderers = {{sim::AwaitMessages{sim::AwaitMessages::What::surfaces, 1}, stale, explicitOne,
                         sim::ControlFrame{7, {1, 0, 0}},
                         sim::AwaitMessages{sim::AwaitMessages::What::acknowledgements, 1}}};
    start(script);
    auto socket = open();
    ASSERT_TRUE(socket);
    ASSERT_TRUE(socket->handshake(BUILD, false));
    ASSERT_TRUE(socket->send(ControlMessageKind::surfaces, surfacesPayload(4, {{3, true, 0}})));

    const auto first = socket->receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload.size(), 44u + 12u + 10u);
    EXPECT_EQ(readUInt64(first->payload, 24), 3u); // one before the surfaces' generation
    EXPECT_EQ(readUInt32(first->payload, 40), 1u);
    EXPECT_EQ(readUInt32(first->payload, 44), 3u);
    EXPECT_EQ(readUInt64(first->payload, 48), 0x99u);
    const auto second = socket->receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(readUInt64(second->payload, 16), 77u);
    EXPECT_EQ(readUInt64(second->payload, 24), 4u);
    EXPECT_EQ(readUInt64(second->payload, 32), 0xABCDu);
    EXPECT_EQ(second->payload.size(), 44u + 32u);
    const auto third = socket->receive();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->kind, 7);

    // No acknowledgement comes: the await fails the connection.
    ASSERT_TRUE(waitRecord(0, [](const auto& r) { return r.finished; }));
    // No acknowledgement is ever sent, so the last await expires after the fixture's 300 ms and
    // its text becomes the record's failure.
    EXPECT_EQ(server_->connection(0).failure, "timed out waiting for the client");
}

TEST_F(ControlServerTest, MalformedOrUnexpectedMessagesEndTheRendererConnection) {
    start();
    // Each row is malformed for its kind. Surfaces has 8 + 12 bytes, not a whole 13-byte entry.
    // The acknowledgement is 31 bytes instead of 32. Topology has one byte past its 40-byte head.
    // A readiness reply is sent from the renderer side.
    const std::vector<std::pair<std::uint16_t, Bytes>> rows = {
        {raw(ControlMessageKind::surfaces), Bytes(8 + 12, 0)},
        {raw(ControlMessageKind::acknowledgement), Bytes(31, 0)},
        {raw(ControlMessageKind::topology), Bytes(41, 0)},
        {raw(ControlMessageKind::readinessReply), Bytes(3, 0)},
    };
    // Each row uses a fresh connection, so row i is record i. After the server gives up, the
    // client's next receive sees ECONNRESET.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto socket = open();
        ASSERT_TRUE(socket);
        ASSERT_TRUE(socket->handshake(BUILD, false));
        ASSERT_TRUE(socket->send(rows[i].first, rows[i].second));
        ASSERT_TRUE(waitRecord(i, [](const auto& r) { return r.finished; }));
        EXPECT_FALSE(server_->connection(i).failure.empty()) << i;
        const auto end = socket->receive();
        ASSERT_FALSE(end);
        EXPECT_TRUE(isPosix(end.error(), ECONNRESET)) << i;
    }
}

// ---- Readiness ------------------------------------------------------------------

TEST_F(ControlServerTest, AutomaticReadinessFollowsTheRenderersSurfaces) {
    start();
    auto renderer = open();
    ASSERT_TRUE(renderer);
    ASSERT_TRUE(renderer->handshake(BUILD, false));
    // Each query opens its own probe (hello flag true) and sends one query on it. Record 0 is the
    // renderer and the probes follow in order, so the third query below is record 2.
    auto query = [&](std::uint16_t kind, const Bytes& payload) {
        auto probe = open();
        EXPECT_TRUE(probe && probe->handshake(BUILD, true));
        EXPECT_TRUE(probe->send(kind, payload));
        auto reply = probe->receive();
        EXPECT_TRUE(reply) << reply.error().debugDescription();
        return reply ? parseReply(*reply) : Reply{};
    };
    const std::uint16_t withRevision = raw(ControlMessageKind::readinessQueryWithRevision);
    const std::uint16_t plain = raw(ControlMessageKind::readinessQuery);

    // Before any surfaces: pending.
    EXPECT_EQ(query(plain, queryPayload(0, std::nullopt, {})).ready, 0);

    ASSERT_TRUE(
        renderer->send(ControlMessageKind::surfaces, surfacesPayload(1, {{5, true, 9}, {6, false, 0}})));
    // The probe is only sent once the server has stored the surfaces, so its answer reflects them.
    ASSERT_TRUE(waitRecord(0, [](const auto& r) { return r.surfaces_count == 1; }));

    // Display 5 is ready with background 9, so revision 9 matches. The single token is this
    // process's, since this process is the renderer.
    const Reply ready = query(withRevision, queryPayload(0, 9, {5}));
    EXPECT_EQ(ready.kind, raw(ControlMessageKind::readinessReply));
    EXPECT_EQ(ready.ready, 1);
    ASSERT_EQ(ready.count, 1);
    EXPECT_EQ(ready.payload.size(), 3u + 32u);
    EXPECT_EQ(ready.tokens[0], ownAuditToken());

    // The revision is checked against the surface's background, so 8 against 9 is pending.
    EXPECT_EQ(query(withRevision, queryPayload(0, 8, {5})).ready, 0);     // another background
    EXPECT_EQ(query(plain, queryPayload(0, std::nullopt, {6})).ready, 0); // display 6 not ready
    // An empty display list is ready here because the renderer has reported a ready surface.
    EXPECT_EQ(query(plain, queryPayload(0, std::nullopt, {})).ready, 1);
    // A notBefore 60 s ahead of the wall clock is later than the renderer's connection, which
    // makes the reply pending.
    const std::uint64_t future =
        static_cast<std::uint64_t>(plat::systemClock().wallNanoseconds()) + 60'000'000'000ull;
    EXPECT_EQ(query(plain, queryPayload(future, std::nullopt, {})).ready, 0); // connected before notBefore

    const auto records = server_->connections();
    ASSERT_GE(records.size(), 3u);
    ASSERT_EQ(records[2].queries.size(), 1u);
    EXPECT_EQ(records[2].queries[0].kind, withRevision);
    EXPECT_EQ(records[2].queries[0].revision, 9u);
    EXPECT_EQ(records[2].queries[0].displays, (std::vector<std::uint32_t>{5}));
}

TEST_F(ControlServerTest, ScriptedReadinessRepliesInOrder) {
    sim::ControlScript script;
    auto reply = [](sim::ReadinessMode mode) {
        sim::ReadinessReplySpec r;
        r.mode = mode;
        return r;
    };
    // Two all-zero tokens with count 2 give a 3 + 64-byte reply.
    auto twoTokens = reply(sim::ReadinessMode::ready);
    twoTokens.tokens = std::vector<Token>{Token{}, Token{}};
    // Replies are consumed in order across all queries. After the silent entry, the last entry
    // repeats for any further query.
    script.readiness = {reply(sim::ReadinessMode::pending), reply(sim::ReadinessMode::ready),
                        reply(sim::ReadinessMode::malformed), twoTokens, reply(sim::ReadinessMode::silent)};
    start(script);
    auto renderer = open();
    // A renderer is connected so the scripted ready reply has a token to carry.
    ASSERT_TRUE(renderer && renderer->handshake(BUILD, false));

    // The 150 ms bound makes the silent reply end as ETIMEDOUT without a long wait.
    auto probe = open(150ms);
    ASSERT_TRUE(probe && probe->handshake(BUILD, true));
    std::vector<Reply> replies;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(probe->send(ControlMessageKind::readinessQuery, queryPayload(0, std::nullopt, {1, 2})));
        const auto reply = probe->receive();
        ASSERT_TRUE(reply) << i << ": " << reply.error().debugDescription();
        replies.push_back(parseReply(*reply));
    }
    EXPECT_EQ(replies[0].payload, (Bytes{0, 0, 0}));
    EXPECT_EQ(replies[1].ready, 1);
    ASSERT_EQ(replies[1].tokens.size(), 1u);
    EXPECT_EQ(replies[1].tokens[0], ownAuditToken());
    // In malformed mode, ready is 1 and count is 1 but no token bytes follow. parseReply therefore
    // gives no tokens.
    EXPECT_EQ(replies[2].payload, (Bytes{1, 1, 0})); // count 1 without a token
    EXPECT_EQ(replies[3].count, 2);
    EXPECT_EQ(replies[3].payload.size(), 3u + 64u);

    ASSERT_TRUE(probe->send(ControlMessageKind::readinessQuery, queryPayload(0, std::nullopt, {})));
    const auto silent = probe->receive();
    ASSERT_FALSE(silent);
    EXPECT_TRUE(isPosix(silent.error(), ETIMEDOUT));
    // The last entry repeats.
    auto again = open(150ms);
    ASSERT_TRUE(again && again->handshake(BUILD, true));
    ASSERT_TRUE(again->send(ControlMessageKind::readinessQuery, queryPayload(0, std::nullopt, {})));
    EXPECT_FALSE(again->receive());
}

TEST_F(ControlServerTest, MalformedQueryEndsTheProbeConnection) {
    start();
    // Kinds 6 and 10 carry plain and revision queries, as in the signed test below. Sizes 7 and 12
    // are shorter than their fixed head. Sizes 10 and 18 leave 2 bytes that are not a whole
    // display. The last row is kind 9 with 8 bytes.
    for (const auto& [kind, size] :
         std::vector<std::pair<std::uint16_t, std::size_t>>{{6, 7}, {6, 10}, {10, 12}, {10, 18}, {9, 8}}) {
        auto probe = open();
        ASSERT_TRUE(probe && probe->handshake(BUILD, true));
        ASSERT_TRUE(probe->send(kind, Bytes(size, 0)));
        const auto reply = probe->receive();
        ASSERT_FALSE(reply) << kind << "/" << size;
        EXPECT_TRUE(isPosix(reply.error(), ECONNRESET));
    }
}

// ---- Signed main-app-sim --------------------------------------------------------

SignedMainAppSim::Options signedSim(std::vector<std::string> arguments) {
    return {MAIN_APP_SIM, CANTOVELA_SIGNING_PUBLIC_KEY, CANTOVELA_TEAM_ID, std::move(arguments)};
}

TEST(SignedMainAppSimControlTest, ReadinessExchangeWithTheRealPeerChecks) {
    TempDir dir;
    const auto scriptPath = dir / "control.json";
    std::ofstream(scriptPath)
        << R"({"control": {"readiness": ["automatic", "automatic", "pending", "malformed"]}})";
    cantovela::testing::SignedMainAppSim server(signedSim({"--control-script", scriptPath.string()}));
    ASSERT_GT(server.pid(), 0);
    const auto path = server.control_socket();
    // On failure, the sim's printed ready and control lines are shown for diagnosis.
    ASSERT_FALSE(path.empty()) << server.ready_line() << server.control_line();
    const auto expected = controlSocketPath(); // from this process's MACHINE_ROOT
    ASSERT_TRUE(expected);
    EXPECT_EQ(path, *expected);

    // The default peer check: the server must be the signed main application.
    auto renderer = WallpaperControlSocket::init(path);
    ASSERT_TRUE(renderer) << renderer.error().debugDescription();
    EXPECT_EQ((*renderer)->host(), plat::identity::auditTokenForPid(server.pid()).value().bytes());
    const auto welcome = (*renderer)->handshake(BUILD, false);
    ASSERT_TRUE(welcome) << welcome.error().debugDescription();
    (*renderer)->setBoundedReads(false);

    auto probeReply = [&](std::uint16_t kind, const Bytes& payload) -> std::optional<Reply> {
        auto probe = WallpaperControlSocket::init(path);
        if (!probe || !(*probe)->handshake(BUILD, true)) return std::nullopt;
        if (!(*probe)->send(kind, payload)) return std::nullopt;
        const auto reply = (*probe)->receive();
        if (!reply) return std::nullopt;
        return parseReply(*reply);
    };
    // Not ready before the renderer reports a ready surface.
    const auto pending = probeReply(10, queryPayload(0, 2, {}));
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->ready, 0);

    ASSERT_TRUE((*renderer)->send(ControlMessageKind::surfaces, surfacesPayload(1, {{1, true, 2}})));
    // Waiting for the assignment means the sim has handled the surfaces before the next probe is
    // sent.
    const auto assignment = (*renderer)->receive();
    ASSERT_TRUE(assignment) << assignment.error().debugDescription();
    EXPECT_EQ(assignment->kind, raw(ControlMessageKind::assignment));
    EXPECT_EQ(readUInt64(assignment->payload, 0), welcome->session);

    const auto ready = probeReply(10, queryPayload(0, 2, {1}));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->ready, 1);
    ASSERT_EQ(ready->tokens.size(), 1u);
    EXPECT_EQ(ready->tokens[0], ownAuditToken());
    const auto scriptedPending = probeReply(6, queryPayload(0, std::nullopt, {1}));
    ASSERT_TRUE(scriptedPending);
    EXPECT_EQ(scriptedPending->payload, (Bytes{0, 0, 0}));
    const auto malformed = probeReply(6, queryPayload(0, std::nullopt, {}));
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->payload, (Bytes{1, 1, 0}));

    // Assigning an error releases the socket and closes the renderer. This happens before finish,
    // so the summary's line for control 0 names this process's pid as a renderer.
    renderer = plat::Error("released", 0);
    const std::string summary = server.finish();
    EXPECT_NE(summary.find("control 0: pid " + std::to_string(::getpid()) + ", renderer"), std::string::npos)
        << summary;
}

TEST(SignedMainAppSimControlTest, DataClientsMustEchoAnOpenRendererWelcome) {
    // With --check-permit, data clients are checked against the renderer permits that open
    // welcomes grant.
    cantovela::testing::SignedMainAppSim server(signedSim({"--generate", "--check-permit"}));
    ASSERT_GT(server.pid(), 0);
    auto renderer = WallpaperControlSocket::init(server.control_socket());
    ASSERT_TRUE(renderer) << renderer.error().debugDescription();
    const auto welcome = (*renderer)->handshake(BUILD, false);
    ASSERT_TRUE(welcome);

    auto helloAndFirstByte = [&](wallpaper_wire::FeedHello hello) -> bool {
        auto data = plat::net::connectUnix(server.data_socket());
        if (!data) return false;
        (void)plat::net::setReceiveTimeout(data->get(), std::chrono::seconds(5));
        const auto bytes = hello.encode();
        if (!plat::net::sendAll(data->get(), bytes)) return false;
        std::array<std::uint8_t, 1> first{};
        return static_cast<bool>(plat::net::readExact(data->get(), first));
    };
    // A connection number never welcomed is closed right after the hello, so no first byte
    // arrives. The open renderer's own pair is answered with streamed data.
    EXPECT_FALSE(helloAndFirstByte({welcome->session, welcome->connection + 1})); // closed after the hello
    EXPECT_TRUE(helloAndFirstByte({welcome->session, welcome->connection}));      // streams
}

} // namespace
} // namespace cantovela::control::testing
