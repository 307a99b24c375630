// The routing with the real peer identity check and the exported runtime:
// the signed main-app-sim is accepted and its assignment lets the live feed
// flow; a server that is not the main application is refused and logged.

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "extension/host/routing_rig.hpp"
#include "native-runtime/wallpaper-runtime/exports.hpp"
#include "support/signed_main_app_sim.hpp"

namespace cantovela::host::testing {
namespace {

bool copiesFrame() {
    std::uint64_t sequence = 0;
    std::array<float, 345> values{};
    double reserve = 0;
    return tg_wallpaper_copy_frame(&sequence, values.data(), values.size(), &reserve);
}

TEST(RoutingPeerTest, SignedMainApplicationAssignsAndTheFeedFlows) {
    cantovela::testing::SignedMainAppSim server(
        {MAIN_APP_SIM, CANTOVELA_SIGNING_PUBLIC_KEY, CANTOVELA_TEAM_ID, {"--generate", "--check-permit"}});
    ASSERT_GT(server.pid(), 0);
    ASSERT_EQ(server.control_line().rfind("control ", 0), 0u) << server.control_line();

    // Default socket location, peer check and permit; only the pause is ours.
    GateSleeper gate;
    VisualizerRouting::Options options;
    options.sleeper = &gate;
    auto routing = std::make_unique<VisualizerRouting>(options);
    auto one = std::make_shared<TestSurface>(1);
    routing->registerSurface(one->id, one->display, false, routingDidApply(one));
    routing->markReady(one->id);

    // The generator shows the spectrum everywhere with a card layout per display.
    ASSERT_TRUE(eventually([&] { return one->last().showsSpectrum; }));
    EXPECT_TRUE(one->last().layout);
    ASSERT_TRUE(eventually(copiesFrame)) << "feed error " << tg_wallpaper_feed_error();

    // The server goes: the permit is revoked and the spectrum hidden.
    (void)server.finish();
    ASSERT_TRUE(gate.waitForSleeps(1));
    EXPECT_EQ(one->last(), HIDDEN);
    EXPECT_FALSE(copiesFrame());
    gate.open();
    routing.reset();
}

TEST_F(RoutingFixture, ServerThatIsNotTheMainApplicationIsRefusedAndLoggedOnce) {
    // The in-process server runs as this test program, signed under its own
    // identifier: the real check refuses it on every attempt.
    ASSERT_TRUE(startServer());
    plat::LogCapture capture;
    auto options = this->options();
    options.socket.peerCheck = nullptr; // the main application's check
    makeRouting(options);
    auto one = std::make_shared<TestSurface>(1);
    add(one);
    for (std::size_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(gate_.waitForSleeps(i));
        gate_.release();
    }
    ASSERT_TRUE(gate_.waitForSleeps(4));
    std::size_t refusals = 0;
    for (const auto& e : capture.entries())
        if (e.category == "Extension" && e.message.find("peer identity") != std::string::npos) ++refusals;
    EXPECT_EQ(refusals, 1u);
    for (const auto& r : server_->connections())
        EXPECT_FALSE(r.hello); // closed before any hello
    EXPECT_EQ(one->last(), HIDDEN);
    for (const auto& call : permits_.calls())
        EXPECT_FALSE(call.identity);
}

} // namespace
} // namespace cantovela::host::testing
