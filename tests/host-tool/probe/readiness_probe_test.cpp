// The readiness probe in this process against main-app-sim's control server
// (in this process, or the signed program), with renderer-stub copies as the
// renderer processes.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "cantovela/signing_identities.hpp"
#include "host-tool/commands/readiness_probe.hpp"
#include "host-tool/probe/probe_support.hpp"
#include "main-app-sim/lib/control_server.hpp"
#include "platform/core/encoding.hpp"
#include "platform/identity/audit_token.hpp"
#include "platform/machine/machine.hpp"
#include "support/eventually.hpp"
#include "support/same_user_peer.hpp"
#include "support/signed_main_app_sim.hpp"
#include "support/wallpaper_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace ht = cantovela::host_tool;
namespace sim = cantovela::main_app_sim;
using cantovela::testing::InfoPlist;
using cantovela::testing::kHostExtension;
using cantovela::testing::ProbeMachine;

// The same bundle name outside the host application. A renderer running from here must make the
// reply's tokens fail to match.
constexpr const char* kOtherExtension = "/Applications/Elsewhere/CantovelaWallpaperExtension.appex";

enum class Server {
    none,
    sameUser,  // main-app-sim's server in this process, accepted by a same-user check
    refused,   // the same server, checked as the main application (this process is not)
    signedApp, // the signed main-app-sim program
};

// The payload rows bypass token encoding. A reply is a ready byte, a two-byte count (17 is written
// as 17, 0), then 32 bytes per token. readyByteTwo therefore breaks the ready byte, and
// lengthOneOver sends 3 + 32 + 1 bytes.
enum class Reply {
    tokens,         // ready with the renderers' tokens, in reverse order
    readyNoTokens,  // ready 1, count 0
    equalTokens,    // ready with the first renderer's token twice
    staleToken,     // ready with the first renderer's pid and another start time
    pending,        // ready 0
    countSeventeen, // count 17 with 17 tokens
    readyByteTwo,   // 02 00 00
    lengthOneOver,  // count 1 and 33 bytes after the header
    wrongKind,      // the right payload as kind 8
    closeInstead,   // the server closes instead of replying
    helloClosed,    // the server closes instead of welcoming
};

enum class Sent {
    nothing,    // no connection at all
    noQuery,    // connected, no query frame
    query,      // a query as expected below
    notChecked, // the signed program: only its summary
};

// The defaults describe one renderer in the host bundle, the same-user server answering pending
// and displays {"1"}. They expect one kind 6 query of 12 payload bytes, with not_before 0 and
// display 1. Each row overrides only what differs.
struct Case {
    const char* name;
    int renderers = 1;         // stubs in the host bundle
    bool elsewhere = false;    // the renderer runs a copy outside the host bundle
    bool samePidTwice = false; // the first renderer listed twice
    InfoPlist plist = InfoPlist::generation;
    Server server = Server::sameUser;
    Reply reply = Reply::pending;
    std::optional<std::set<std::string>> displays = std::set<std::string>{"1"};
    // Any revision, even 0, selects the kind 10 query; without one the query is kind 6.
    std::optional<std::uint64_t> revision{};
    double notBefore = 0;
    std::string_view word{};
    Sent sent = Sent::query;
    std::uint16_t kind = 6;
    std::size_t payloadSize = 12;
    std::uint64_t notBeforeNs = 0;
    std::vector<std::uint32_t> sentDisplays = {1};
};

// Prints the row's name in gtest's parameter output.
std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.name;
}

using Token = std::array<std::uint8_t, 32>;

// Gets the audit token of each renderer pid. A pid without a token fails the test but is skipped,
// so the list can be shorter than the renderer list.
std::vector<Token> tokensOf(const std::vector<ht::RendererProcess>& renderers) {
    std::vector<Token> tokens;
    for (const auto& renderer : renderers) {
        auto token = plat::identity::auditTokenForPid(renderer.pid);
        EXPECT_TRUE(token);
        if (token) tokens.push_back(token->bytes());
    }
    return tokens;
}

// Builds main-app-sim's script: one readiness plan, ready by default, adjusted for each reply.
sim::ControlScript scriptFor(Reply reply, const std::vector<Token>& rendererTokens) {
    sim::ControlScript script;
    sim::ReadinessReplySpec plan;
    plan.mode = sim::ReadinessMode::ready;
    switch (reply) {
    case Reply::tokens:
        plan.tokens = std::vector<Token>(rendererTokens.rbegin(), rendererTokens.rend());
        break;
    case Reply::readyNoTokens:
        plan.tokens = std::vector<Token>{};
        break;
    case Reply::equalTokens:
        plan.tokens = std::vector<Token>{rendererTokens.at(0), rendererTokens.at(0)};
        break;
    case Reply::staleToken: {
        // Keeps the same pid but moves the start time by one, so the token names an earlier
        // process with that pid.
        auto token = plat::identity::AuditToken::fromBytes(rendererTokens.at(0));
        token.words[plat::identity::AuditToken::startTimeWord] += 1;
        plan.tokens = std::vector<Token>{token.bytes()};
        break;
    }
    case Reply::pending:
        plan.mode = sim::ReadinessMode::pending;
        break;
    case Reply::countSeventeen: {
        std::vector<std::uint8_t> payload = {1, 17, 0};
        // The header 1, 17, 0 followed by 17 zero tokens makes 3 + 17 × 32 = 547 bytes.
        payload.resize(3 + 17 * 32, 0);
        plan.payload = payload;
        break;
    }
    case Reply::readyByteTwo:
        plan.payload = std::vector<std::uint8_t>{2, 0, 0};
        break;
    case Reply::lengthOneOver: {
        std::vector<std::uint8_t> payload = {1, 1, 0};
        payload.insert(payload.end(), rendererTokens.at(0).begin(), rendererTokens.at(0).end());
        payload.push_back(0);
        plan.payload = payload;
        break;
    }
    case Reply::wrongKind:
        plan.tokens = rendererTokens;
        plan.kind = 8;
        break;
    case Reply::closeInstead:
        plan.mode = sim::ReadinessMode::close;
        break;
    case Reply::helloClosed: {
        sim::WelcomeSpec welcome;
        welcome.close = true;
        script.welcomes.push_back(welcome);
        break;
    }
    }
    // The plan is appended for every reply. With helloClosed the server closes at the welcome and
    // never reaches it.
    script.readiness.push_back(plan);
    return script;
}

// The same script as main-app-sim's "control" object.
std::string scriptJson(Reply reply, const std::vector<Token>& rendererTokens) {
    EXPECT_EQ(reply, Reply::tokens) << "only ready replies are written as files";
    std::string json = R"({"control": {"readiness": [{"reply": "ready", "tokens": [)";
    for (std::size_t i = rendererTokens.size(); i-- > 0;) {
        json += "\"" + plat::hexEncode(rendererTokens[i]) + "\"";
        if (i) json += ", ";
    }
    return json + "]}]}}";
}

// The socket is ipc/c.sock inside the app group container named by the team ID and main app ID.
// When the container URL is missing, the expectation fails and an empty path is returned.
fs::path controlSocketOfThisMachine() {
    const std::string group =
        std::string(cantovela::build::TEAM_ID) + "." + std::string(cantovela::build::MAIN_APP_ID);
    auto url = plat::machine::appGroupContainerUrl(group);
    EXPECT_TRUE(url);
    return url ? url->fileSystemPath().value_or(fs::path()) / "ipc/c.sock" : fs::path();
}

class ReadinessProbeTable : public ::testing::TestWithParam<Case> {};

TEST_P(ReadinessProbeTable, GivesTheWordAndSendsWhatItShould) {
    const Case& c = GetParam();
    ProbeMachine machine;
    ht::HostToolValues values;
    // The host extension bundle with the row's Info.plist; the probe reads its generation from
    // here.
    values.bundledExtensionURL = machine.makeBundle(kHostExtension, c.plist);
    values.extensionIdentifier = std::string(cantovela::build::EXTENSION_ID);
    // Every screen's desktop uses the extension.
    cantovela::testing::WallpaperStore store;
    // Every space and display names the extension, so with displays std::nullopt the probe asks
    // about both screens of the two-screen layout.
    store.allSpacesAndDisplays(
        cantovela::testing::store::entryWith("Desktop", std::string(cantovela::build::EXTENSION_ID)));
    values.wallpaperStore = store.dictionary();

    for (int i = 0; i < c.renderers; ++i)
        ASSERT_GT(machine.start(kHostExtension), 0);
    if (c.elsewhere) {
        machine.makeBundle(kOtherExtension);
        ASSERT_GT(machine.start(kOtherExtension), 0);
    }
    std::vector<ht::RendererProcess> renderers = ht::runningRendererProcesses();
    // Each stub started, plus the copy outside the host bundle when there is one, must be found.
    ASSERT_EQ(renderers.size(), static_cast<std::size_t>(c.renderers + (c.elsewhere ? 1 : 0)));
    // Taken before the duplicate is added, so there is exactly one token per process.
    const std::vector<Token> tokens = tokensOf(renderers);
    // Lists the first renderer a second time, so each of two equal tokens can match a listed
    // entry.
    if (c.samePidTwice) renderers.push_back(renderers.at(0));

    std::unique_ptr<sim::ControlServer> server;
    ht::ReadinessProbeOptions options;
    if (c.server == Server::sameUser || c.server == Server::refused) {
        sim::ControlServer::Options serverOptions;
        serverOptions.socket_path = controlSocketOfThisMachine();
        serverOptions.script = scriptFor(c.reply, tokens);
        auto started = sim::ControlServer::start(std::move(serverOptions));
        ASSERT_TRUE(started) << started.error().debugDescription();
        server = std::move(*started);
        // Only sameUser replaces the peer check. refused keeps the default check, which rejects
        // this process, so the server sees a connection but no query.
        if (c.server == Server::sameUser) options.peerCheck = cantovela::testing::sameUserPeer();
    }
    // The signed program runs on a machine root of its own, which this
    // process then names; the renderers were found on ours.
    std::optional<cantovela::testing::TempDir> scriptDir;
    std::optional<cantovela::testing::SignedMainAppSim> signedApp;
    if (c.server == Server::signedApp) {
        scriptDir.emplace("probe-script");
        const auto scriptPath = *scriptDir / "control.json";
        std::ofstream(scriptPath) << scriptJson(c.reply, tokens);
        signedApp.emplace(cantovela::testing::SignedMainAppSim::Options{
            MAIN_APP_SIM,
            CANTOVELA_SIGNING_PUBLIC_KEY,
            std::string(cantovela::build::TEAM_ID),
            {"--generate", "--control-script", scriptPath.string()}});
        // An empty socket path means the program did not start; its ready line is printed to show
        // why.
        ASSERT_FALSE(signedApp->control_socket().empty()) << signedApp->ready_line();
    }

    const std::string word =
        ht::queryRendererReadiness(values, renderers, c.displays, c.revision, c.notBefore, options);
    EXPECT_EQ(word, c.word);

    if (server) {
        // The probe closed its socket whatever the word.
        // (A refused client may be gone before the server accepts it.)
        ASSERT_TRUE(cantovela::testing::eventually([&] {
            // Retries until every record is finished and, unless no connection is expected, at
            // least one record exists.
            const auto records = server->connections();
            return (c.sent == Sent::nothing || !records.empty()) &&
                   std::all_of(records.begin(), records.end(), [](const auto& r) { return r.finished; });
        }));
        const auto records = server->connections();
        if (c.sent == Sent::nothing) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            const auto& record = records[0];
            EXPECT_TRUE(record.closed_by_client || record.closed_by_server);
            if (c.sent == Sent::noQuery) {
                EXPECT_TRUE(record.queries.empty());
            } else if (c.sent == Sent::query) {
                ASSERT_EQ(record.queries.size(), 1u);
                const auto& query = record.queries[0];
                EXPECT_EQ(query.kind, c.kind);
                EXPECT_EQ(query.not_before_ns, c.notBeforeNs);
                EXPECT_EQ(query.revision, c.revision);
                // The payload is 8 header bytes for kind 6, or 16 for kind 10, plus 4 bytes per
                // display. One display with kind 6 gives 12 bytes; two displays with kind 10 give
                // 24.
                EXPECT_EQ(query.displays.size() * 4 + (query.kind == 10 ? 16 : 8), c.payloadSize);
                // Compared after sorting, so only the set of displays sent matters, not their
                // order.
                std::vector<std::uint32_t> displays = query.displays;
                std::sort(displays.begin(), displays.end());
                EXPECT_EQ(displays, c.sentDisplays);
                ASSERT_TRUE(record.hello);
                // The hello must carry flag 1 and the generation from the bundle's Info.plist.
                EXPECT_EQ(record.hello->flag, 1);
                EXPECT_EQ(plat::hexEncode(record.hello->build), cantovela::testing::kGeneration);
            }
        }
    }
    if (signedApp) {
        // finish returns the program's summary; only a welcome to the host tool and one query are
        // checked.
        const std::string summary = signedApp->finish();
        EXPECT_NE(summary.find("host tool, welcome"), std::string::npos) << summary;
        EXPECT_NE(summary.find("1 queries"), std::string::npos) << summary;
    }
}

// Rows with Server::none or the signed program leave no server record, so their sent value is
// never compared. Invalid display keys such as "12a" or 4294967296 are refused after connecting,
// so the server sees a connection without a query.
const std::vector<Case> kCases = {
    // Nothing runs: no Info.plist read, no connection.
    {.name = "NoRenderer",
     .renderers = 0,
     .plist = InfoPlist::absent,
     .reply = Reply::tokens,
     .word = "process_missing",
     .sent = Sent::nothing},
    {.name = "InfoPlistWithoutGeneration",
     .plist = InfoPlist::withoutGeneration,
     .word = "identity_unavailable",
     .sent = Sent::nothing},
    {.name = "GenerationNotSixtyFourHex",
     .plist = InfoPlist::badGeneration,
     .word = "identity_unavailable",
     .sent = Sent::nothing},
    {.name = "NoInfoPlist",
     .plist = InfoPlist::absent,
     .word = "identity_unavailable",
     .sent = Sent::nothing},
    {.name = "NoServer", .server = Server::none, .word = "ipc_connection"},
    {.name = "ServerRefusedByThePeerCheck",
     .server = Server::refused,
     .word = "ipc_connection",
     .sent = Sent::noQuery},
    {.name = "HelloClosed", .reply = Reply::helloClosed, .word = "ipc_handshake", .sent = Sent::noQuery},
    {.name = "LettersInADisplayKey",
     .displays = std::set<std::string>{"1", "12a"},
     .word = "invalid_display",
     .sent = Sent::noQuery},
    {.name = "DisplayKeyAboveUInt32",
     .displays = std::set<std::string>{"4294967296"},
     .word = "invalid_display",
     .sent = Sent::noQuery},
    {.name = "KindSixWithTwoDisplays",
     .displays = std::set<std::string>{"1", "2"},
     .notBefore = 1.5,
     .word = "render_surfaces_pending",
     .payloadSize = 16,
     .notBeforeNs = 1'500'000'000,
     .sentDisplays = {1, 2}},
    {.name = "KindTenWithTwoDisplays",
     .displays = std::set<std::string>{"2", "1"},
     .revision = 7,
     .word = "render_surfaces_pending",
     .kind = 10,
     .payloadSize = 24,
     .sentDisplays = {1, 2}},
    {.name = "ScreensUsingTheExtension",
     .displays = std::nullopt,
     .revision = 0,
     .word = "render_surfaces_pending",
     .kind = 10,
     .payloadSize = 24,
     .sentDisplays = {1, 2}},
    {.name = "NoDisplays",
     .displays = std::set<std::string>{},
     .word = "render_surfaces_pending",
     .payloadSize = 8,
     .sentDisplays = {}},
    {.name = "NegativeNotBeforeSentAsZero", .notBefore = -5, .word = "render_surfaces_pending"},
    {.name = "ReadyWithoutTokens", .reply = Reply::readyNoTokens, .word = "renderer_identity_mismatch"},
    {.name = "CountSeventeen", .reply = Reply::countSeventeen, .word = "invalid_readiness_reply"},
    {.name = "ReadyByteTwo", .reply = Reply::readyByteTwo, .word = "invalid_readiness_reply"},
    {.name = "LengthOneOver", .reply = Reply::lengthOneOver, .word = "invalid_readiness_reply"},
    {.name = "ReplyOfAnotherKind", .reply = Reply::wrongKind, .word = "invalid_readiness_reply"},
    {.name = "ClosedInsteadOfAReply", .reply = Reply::closeInstead, .word = "readiness_query"},
    {.name = "TwoEqualTokens",
     .renderers = 2,
     .reply = Reply::equalTokens,
     .word = "renderer_identity_mismatch"},
    // Each token alone matches the one process listed twice.
    {.name = "SameProcessTwiceWithEqualTokens",
     .samePidTwice = true,
     .reply = Reply::equalTokens,
     .word = "renderer_identity_mismatch"},
    {.name = "TokenOfAnEarlierProcess", .reply = Reply::staleToken, .word = "renderer_identity_mismatch"},
    {.name = "RendererOutsideTheHostBundle",
     .elsewhere = true,
     .reply = Reply::tokens,
     .word = "renderer_identity_mismatch"},
    {.name = "ReadyWithTheRenderersTokens",
     .renderers = 2,
     .reply = Reply::tokens,
     .revision = 3,
     .notBefore = 2.25,
     .word = "ready",
     .kind = 10,
     .payloadSize = 20,
     .notBeforeNs = 2'250'000'000},
    {.name = "ReadyFromTheSignedMainApplication",
     .renderers = 2,
     .server = Server::signedApp,
     .reply = Reply::tokens,
     .word = "ready",
     .sent = Sent::notChecked},
};

// Names each instance after its row.
INSTANTIATE_TEST_SUITE_P(Probe, ReadinessProbeTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
