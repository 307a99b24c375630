/*
 * Checks how BundledImage loads a picture from the path its locator callback returns, timed by the
 * clock it is given. The test drives the clock by hand: a first get fails, a get 900 ms later must
 * not call the locator, and a get at one second must call it again only for failures that may pass
 * (no file yet, or an open refused with EMFILE). A file that is not an image is never looked up
 * again. A picture once given is returned as the same ImageRef five seconds on without a new
 * lookup.
 */
#include "extension/card/bundled_image.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/clock.hpp"
#include "platform/files/files.hpp"
#include "platform/files/refusal.hpp"
#include "support/card_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using cantovela::card::BundledImage;

// ASSERT_TRUE in a void helper returns only from the helper, so a failed write is reported but the
// calling test goes on.
void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(plat::files::writeFileAtomically(path, std::span<const std::uint8_t>(bytes)));
}

TEST(BundledImage, AFailureThatMayPassIsTriedAgainASecondLaterAndARefusedFileNever) {
    const auto png = cantovela::testing::coverPng(8, 8);
    const struct {
        const char* name;
        // What is at the path at the first ask, if anything.
        std::optional<std::vector<std::uint8_t>> first;
        // The first open of the file fails as when no descriptor is free.
        bool descriptorsRunOut;
        // Whether the retry at one second yields a picture and a second locator call; false for a
        // file that was read but refused.
        bool shownLater;
    } cases[] = {
        {"no file yet", std::nullopt, false, true},
        {"no descriptor free", png, true, true},
        {"not an image", std::vector<std::uint8_t>(64, 'x'), false, false},
    };
    // Each case gets its own temporary directory, clock and BundledImage, so no cached result or
    // retry time carries over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const cantovela::testing::TempDir dir("bundled-image");
        const fs::path path = dir / "Picture.png";
        plat::ManualClock clock;
        int located = 0;
        BundledImage image(
            [&]() -> std::optional<fs::path> {
                ++located;
                if (!fs::exists(path)) return std::nullopt;
                return path;
            },
            clock);
        if (c.first) writeFile(path, *c.first);
        {
            // The refusal lives only in this block, so the later write and the retry at one second
            // open the file normally.
            std::optional<plat::files::ScopedRefusal> refusal;
            if (c.descriptorsRunOut)
                refusal.emplace(plat::files::RefusalRule{
                    .call = plat::files::Call::open, .error = EMFILE, .under = path});
            EXPECT_FALSE(image.get());
            if (refusal) {
                // Exactly one open was refused, so get made a single attempt.
                EXPECT_EQ(refusal->refusals(), 1u);
            }
        }
        EXPECT_EQ(located, 1);
        // A good picture now; within the second nothing is tried.
        writeFile(path, png);
        // 900 ms is still inside the one-second wait, so get returns nothing without calling the
        // locator, even though a valid picture now exists.
        clock.advance(std::chrono::milliseconds(900));
        EXPECT_FALSE(image.get());
        EXPECT_EQ(located, 1);
        // Reaches exactly one second after the first attempt; only here may a retry happen.
        clock.advance(std::chrono::milliseconds(100));
        const plat::ImageRef shown = image.get();
        EXPECT_EQ(shown != nullptr, c.shownLater);
        EXPECT_EQ(located, c.shownLater ? 2 : 1);
        // What it gave is kept.
        clock.advance(std::chrono::seconds(5));
        EXPECT_EQ(image.get(), shown);
        EXPECT_EQ(located, c.shownLater ? 2 : 1);
    }
}

} // namespace
