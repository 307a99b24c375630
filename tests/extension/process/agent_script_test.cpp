// The agent's command line and step scripts.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "wallpaper-agent/lib/script.hpp"

namespace {

using namespace cantovela::wallpaper_agent;

plat::Result<Options> parse(std::vector<std::string_view> arguments) {
    return parse_arguments(arguments);
}

// A minimal command line needs only --extension and --out, in either order; every other field
// takes its default: 2 seconds, 30 fps, mode "default", not suspended, and no settings, snapshot,
// log or script path.
TEST(AgentArguments, DefaultsAndEveryOption) {
    auto minimal = parse({"--extension", "/x/E.appex", "--out", "/tmp/o"});
    ASSERT_TRUE(minimal.ok()) << minimal.error().debugDescription();
    EXPECT_EQ(minimal->extension, "/x/E.appex");
    EXPECT_EQ(minimal->out, "/tmp/o");
    EXPECT_EQ(minimal->seconds, 2);
    EXPECT_EQ(minimal->fps, 30);
    EXPECT_EQ(minimal->mode, "default");
    EXPECT_FALSE(minimal->suspended);
    EXPECT_FALSE(minimal->settings || minimal->snapshot || minimal->log || minimal->script);

    // The options come in a different order from the minimal case, and --suspended takes no value.
    // Seconds and fps accept decimal fractions such as 0.5 and 12.5.
    auto full =
        parse({"--out", "o", "--extension", "e", "--seconds", "0.5", "--fps", "12.5", "--mode", "locked",
               "--suspended", "--settings", "s.json", "--snapshot", "s.png", "--log", "l", "--script", "t"});
    ASSERT_TRUE(full.ok()) << full.error().debugDescription();
    EXPECT_EQ(full->seconds, 0.5);
    EXPECT_EQ(full->fps, 12.5);
    EXPECT_EQ(full->mode, "locked");
    EXPECT_TRUE(full->suspended);
    EXPECT_EQ(*full->settings, "s.json");
    EXPECT_EQ(*full->snapshot, "s.png");
    EXPECT_EQ(*full->log, "l");
    EXPECT_EQ(*full->script, "t");
}

// Each command line below must fail with the usage code in kErrorDomain. Numbers must be plain
// decimals above zero, so "1e9" and "2x" fail as well as "-1" and "nan". Modes must be case names,
// so a space or an embedded NUL is refused.
TEST(AgentArguments, RefusesMalformedCommandLines) {
    // This is one byte over kMaxModeBytes, so the length limit is tested just past its edge.
    const std::string long_mode(kMaxModeBytes + 1, 'm');
    const std::vector<std::vector<std::string_view>> cases = {
        {"--out", "o"},                                          // no extension
        {"--extension", "e"},                                    // no out
        {"--extension", "e", "--out"},                           // value missing
        {"--extension", "e", "--out", ""},                       // empty value
        {"--extension", "e", "--out", "o", "--frames", "3"},     // unknown option
        {"--extension", "e", "--out", "o", "--fps", "0"},        // fps not above 0
        {"--extension", "e", "--out", "o", "--fps", "1000"},     // fps over the cap
        {"--extension", "e", "--out", "o", "--fps", "nan"},      // not a number
        {"--extension", "e", "--out", "o", "--seconds", "-1"},   // negative
        {"--extension", "e", "--out", "o", "--seconds", "1e9"},  // exponent form
        {"--extension", "e", "--out", "o", "--seconds", "2x"},   // trailing text
        {"--extension", "e", "--out", "o", "--mode", "lock ed"}, // not a case name
        {"--extension", "e", "--out", "o", "--mode", std::string_view("a\0b", 3)},
        {"--extension", "e", "--out", "o", "--mode", long_mode},
    };
    for (const auto& arguments : cases) {
        // The arguments are joined with spaces only so a failing case can be told apart in the
        // assertion message.
        std::string line;
        for (auto a : arguments)
            line += std::string(a) + " ";
        auto parsed = parse(arguments);
        ASSERT_FALSE(parsed.ok()) << line;
        EXPECT_TRUE(parsed.error().is(kErrorDomain, static_cast<std::int64_t>(ErrorCode::usage))) << line;
    }
}

// Comment lines starting with '#' and blank lines are skipped, but they still count toward line
// numbers. Leading and trailing spaces and a trailing "\r" are trimmed. A snapshot path keeps its
// inner spaces. "suspended" sets active to false and "active" sets it to true.
TEST(AgentScript, ParsesEveryStep) {
    auto steps = parse_script("# a comment\n"
                              "acquire\n"
                              "\n"
                              "  update locked suspended  \r\n"
                              "update default active\n"
                              "invalidate\n"
                              "snapshot /tmp/a b.png\n"
                              "settings out.json\n"
                              "connect\n"
                              "drop\n"
                              "call isChoiceDownloadedWith:reply:\n"
                              "wait 0.25");
    ASSERT_TRUE(steps.ok()) << steps.error().debugDescription();
    ASSERT_EQ(steps->size(), 10u);
    const auto& s = *steps;
    EXPECT_EQ(s[0].kind, Step::Kind::acquire);
    EXPECT_EQ(s[0].line, 2u);
    EXPECT_EQ(s[1].kind, Step::Kind::update);
    EXPECT_EQ(s[1].mode, "locked");
    EXPECT_FALSE(s[1].active);
    EXPECT_EQ(s[1].line, 4u);
    EXPECT_TRUE(s[2].active);
    EXPECT_EQ(s[3].kind, Step::Kind::invalidate);
    EXPECT_EQ(s[4].kind, Step::Kind::snapshot);
    EXPECT_EQ(s[4].path, "/tmp/a b.png");
    EXPECT_EQ(s[5].kind, Step::Kind::settings);
    EXPECT_EQ(s[6].kind, Step::Kind::connect);
    EXPECT_EQ(s[7].kind, Step::Kind::drop);
    EXPECT_EQ(s[8].kind, Step::Kind::call);
    EXPECT_EQ(s[8].selector, "isChoiceDownloadedWith:reply:");
    EXPECT_EQ(s[9].kind, Step::Kind::wait);
    EXPECT_EQ(s[9].seconds, 0.25);

    // A script holding only blank and comment lines parses to an empty step list, not an error.
    auto empty = parse_script("\n# nothing\n");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(AgentScript, NamesTheLineOfAMalformedStep) {
    struct Case {
        std::string text;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"acquire now", "line 1"},
        {"acquire\nupdate locked", "line 2"},
        {"update locked maybe", "line 1"},
        {"update lo-cked active", "line 1"},
        {"update locked active extra", "line 1"},
        {"\n\nsnapshot", "line 3"},
        {"settings   ", "line 1"},
        {"call", "line 1"},
        {"call pingWithId:", "line 1"}, // the agent's own protocol
        {"call notAMethod:reply:", "line 1"},
        {"wait", "line 1"},
        {"wait -1", "line 1"},
        {"wait 100000", "line 1"},
        {"wait soon", "line 1"},
        {"explode", "line 1"},
        {std::string("acquire\0", 8), "line 1"},
    };
    for (const auto& c : cases) {
        auto steps = parse_script(c.text);
        ASSERT_FALSE(steps.ok()) << c.text;
        EXPECT_TRUE(steps.error().is(kErrorDomain, static_cast<std::int64_t>(ErrorCode::usage))) << c.text;
        // This searches for a substring, so the check needs only "line N" to appear somewhere in
        // the description.
        EXPECT_NE(steps.error().description.find(c.line), std::string::npos) << steps.error().description;
    }
}

// The script size is checked at its boundary. Exactly kMaxScriptSteps "wait 0" steps parse, and
// one more makes the parse fail.
TEST(AgentScript, CapsTheNumberOfSteps) {
    std::string text;
    for (std::size_t i = 0; i < kMaxScriptSteps; ++i)
        text += "wait 0\n";
    EXPECT_TRUE(parse_script(text).ok());
    text += "wait 0\n";
    EXPECT_FALSE(parse_script(text).ok());
}

} // namespace
