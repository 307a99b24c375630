/*
 * Tests the staging error helpers. outOfSpaceError searches an error and the errors beneath it for
 * an out-of-space failure, to a fixed depth. backgroundError builds an error in the
 * "Cantovela.Background" domain from a code and a message, and isBackgroundError checks both the
 * domain and the code. The wrapped helper stacks wrapper errors over a target so the depth limit
 * of that search can be probed.
 */
#include "host-tool/staging/staging_errors.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/core/log.hpp"

namespace cantovela::staging {
namespace {

// Each pass makes the error so far the underlying error of a new "Wrapper" error with code 100 +
// i. With levels 3, the original sits three steps below the top, and with levels 0 it is returned
// unchanged.
plat::Error wrapped(plat::Error inner, int levels) {
    for (int i = 0; i < levels; ++i)
        inner = plat::Error("Wrapper", 100 + i, "level").withUnderlying(inner);
    return inner;
}

// The search looks at the top error and at most seven errors beneath it. At depth 7 the target is
// the eighth error looked at and is found. At depth 8 it is the ninth and is missed. The last two
// cases show that a match needs both the domain and the code.
TEST(StagingErrors, OutOfSpaceFoundWithinEightLevels) {
    struct Case {
        plat::Error full;
        int depth; // wrappers above it
        bool found;
    };
    const Case cases[] = {
        {plat::Error::posix(28), 0, true},
        {plat::Error::posix(28), 3, true},
        {plat::Error(std::string(plat::kCocoaErrorDomain), 640), 7, true},  // eighth error examined
        {plat::Error(std::string(plat::kCocoaErrorDomain), 640), 8, false}, // ninth level
        {plat::Error::posix(5), 0, false},
        {plat::Error(std::string(plat::kCocoaErrorDomain), 28), 1, false}, // right code, wrong domain
    };
    for (const auto& c : cases) {
        // Every case goes through wrapped, so depth 0 puts the candidate error itself at the top.
        const auto found = outOfSpaceError(wrapped(c.full, c.depth));
        EXPECT_EQ(found.has_value(), c.found) << c.full.debugDescription() << " under " << c.depth;
        // The result is the matching inner error, not the wrapper on top, so it must equal the
        // unwrapped original.
        if (found) {
            EXPECT_EQ(*found, c.full);
        }
    }
}

// The numeric code is the enum's value, independent of the message. Code 3 is paired with four
// different messages, and kTahoeVideoUnreadable is paired with both 5 and 6.
TEST(StagingErrors, DomainCodesAndMessages) {
    using Code = BackgroundErrorCode;
    struct Row {
        Code code;
        std::string_view message;
        std::int64_t number;
        std::string text;
    };
    const Row rows[] = {
        {Code::incomplete, message::kIncomplete, 1,
         "Cannot read every display background; desktop unchanged."},
        {Code::unsettled, message::kUnsettled, 2,
         "Wallpaper image changed before its settings settled; retry."},
        {Code::unsupported, message::kProviderUnsupported, 3,
         "This wallpaper provider cannot be imported; its system selection was preserved."},
        {Code::unsupported, message::kTahoeConfigurationUnsupported, 3,
         "This Tahoe wallpaper configuration is not supported; its system selection was preserved."},
        {Code::unsupported, message::kDynamicNotRetained, 3,
         "This dynamic wallpaper cannot yet retain its dynamic behavior in Cantovela. Choose a light/dark "
         "wallpaper or a supported image/video; the system selection was preserved."},
        {Code::unsupported, message::kDynamicAppearanceUnsupported, 3,
         "This dynamic wallpaper appearance is not supported."},
        {Code::notDownloaded, message::kDynamicNotDownloaded, 4,
         "The full dynamic wallpaper is not downloaded. Let System Settings finish loading it, then refresh "
         "Cantovela; the system selection was preserved."},
        {Code::notDownloaded, message::kTahoeVideoNotDownloaded, 4,
         "The selected Tahoe video is not downloaded. Let System Settings finish loading it, then "
         "enable Live Wallpaper again."},
        {Code::accessRefused, message::kTahoeVideoUnreadable, 5,
         "The downloaded Tahoe video could not be read. Its system selection was preserved."},
        {Code::unreadable, message::kTahoeVideoUnreadable, 6,
         "The downloaded Tahoe video could not be read. Its system selection was preserved."},
    };
    for (const Row& row : rows) {
        // Rows share codes and messages, so the expected text labels each failure.
        SCOPED_TRACE(row.text);
        const plat::Error error = backgroundError(row.code, row.message);
        EXPECT_EQ(error.domain, "Cantovela.Background");
        EXPECT_EQ(error.code, row.number);
        EXPECT_EQ(error.description, row.text);
        // An error from backgroundError carries no underlying error.
        EXPECT_EQ(error.underlying, nullptr);
        EXPECT_TRUE(isBackgroundError(error, row.code));
    }
    // Matching needs the background domain and the exact code: a foreign domain with code 3 fails,
    // and the right domain with code 3 fails when code 4 is asked for.
    EXPECT_FALSE(isBackgroundError(plat::Error("Other", 3), Code::unsupported));
    EXPECT_FALSE(isBackgroundError(plat::Error("Cantovela.Background", 3), Code::notDownloaded));
    // The staging logger is checked for its fixed subsystem and category strings.
    EXPECT_EQ(stagingLogger().subsystem(), "com.orelin.Cantovela");
    EXPECT_EQ(stagingLogger().category(), "wallpaper-background");
}

} // namespace
} // namespace cantovela::staging
