/*
 * Checks that a thread name is cut to at most 15 bytes without splitting a multi-byte character,
 * and that threadNameFor predicts exactly what setCurrentThreadName stores and currentThreadName
 * reads back. For 8 x U+00E4 at 16 bytes, seven characters (14 bytes) stay, because the eighth
 * would end at byte 16.
 */
#include "platform/core/thread.hpp"

#include <thread>

#include <gtest/gtest.h>

TEST(Thread, NamesAreCutTo15BytesOnCharacterBoundaries) {
    struct Row {
        std::string name, kept;
    } rows[] = {
        {"feed", "feed"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"com.orelin.Cantovela.feed", "com.orelin.Cant"},
        {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", // 8 x U+00E4, 16 bytes
         "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"},
        {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", // 6 x U+20AC
         "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
        {"abcd\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "abcd\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
        {std::string("ab\0cd", 5), "ab"},
        {"", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(plat::threadNameFor(r.name), r.kept);
        std::string seen;
        bool named = false;
        // Each row renames a fresh thread that is joined at once, so the test runner's own thread
        // keeps its name.
        std::thread([&] {
            named = plat::setCurrentThreadName(r.name);
            seen = plat::currentThreadName();
        }).join();
        EXPECT_TRUE(named);
        EXPECT_EQ(seen, r.kept);
    }
}
