// The agent's service form of its command line.

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "wallpaper-agent/lib/script.hpp"

namespace {

using namespace cantovela::wallpaper_agent;

TEST(AgentServiceArguments, NoArgumentsOrServiceRunAsTheSystemsAgent) {
    // An empty command line and a lone --service both parse to service mode: no extension, no
    // frame output, and seconds at kMaxSeconds.
    const std::vector<std::vector<std::string_view>> service = {{}, {"--service"}};
    for (const auto& arguments : service) {
        auto options = parse_arguments(arguments);
        ASSERT_TRUE(options) << options.error().debugDescription();
        EXPECT_TRUE(options->service);
        EXPECT_TRUE(options->extension.empty());
        EXPECT_TRUE(options->out.empty()) << "no frames are written without --out";
        EXPECT_EQ(options->seconds, kMaxSeconds);
    }
    // Service mode still takes --out, --seconds, --fps and --log, and keeps their values as given.
    const std::vector<std::string_view> withFrames = {"--service", "--out", "/tmp/f", "--seconds", "3",
                                                      "--fps",     "10",    "--log",  "/tmp/l"};
    auto options = parse_arguments(withFrames);
    ASSERT_TRUE(options) << options.error().debugDescription();
    EXPECT_EQ(options->out, "/tmp/f");
    EXPECT_EQ(options->seconds, 3);
    EXPECT_EQ(options->fps, 10);
    EXPECT_EQ(*options->log, "/tmp/l");
}

TEST(AgentServiceArguments, RefusesAnExtensionOrBadValues) {
    const std::vector<std::vector<std::string_view>> cases = {
        {"--service", "--extension", "/x/E.appex"},
        {"--service", "--seconds", "-1"},
        {"--service", "--bogus"},
        {"--out", "o"}, // neither an extension nor the service
    };
    for (const auto& arguments : cases) {
        auto options = parse_arguments(arguments);
        ASSERT_FALSE(options);
        // Each case is checked as a usage error by domain and code, not by message text.
        EXPECT_TRUE(options.error().is(kErrorDomain, static_cast<std::int64_t>(ErrorCode::usage)));
    }
}

} // namespace
