#include "host-tool/staging/staging_errors.hpp"

#include <gtest/gtest.h>

#include "platform/core/log.hpp"

namespace cantovela::staging {
namespace {

plat::Error wrapped(plat::Error inner, int levels) {
    for (int i = 0; i < levels; ++i)
        inner = plat::Error("Wrapper", 100 + i, "level").withUnderlying(inner);
    return inner;
}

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
        const auto found = outOfSpaceError(wrapped(c.full, c.depth));
        EXPECT_EQ(found.has_value(), c.found) << c.full.debugDescription() << " under " << c.depth;
        if (found) {
            EXPECT_EQ(*found, c.full);
        }
    }
}

TEST(StagingErrors, DomainCodesAndMessages) {
    const auto refused = backgroundError(BackgroundErrorCode::accessRefused, message::kTahoeVideoUnreadable);
    const auto unreadable = backgroundError(BackgroundErrorCode::unreadable, message::kTahoeVideoUnreadable);
    EXPECT_TRUE(refused.is("Cantovela.Background", 5));
    EXPECT_TRUE(unreadable.is("Cantovela.Background", 6));
    EXPECT_EQ(refused.description, unreadable.description);
    EXPECT_TRUE(isBackgroundError(backgroundError(BackgroundErrorCode::unsupported, message::kProviderUnsupported),
                                  BackgroundErrorCode::unsupported));
    EXPECT_EQ(stagingLogger().subsystem(), "com.orelin.Cantovela");
    EXPECT_EQ(stagingLogger().category(), "wallpaper-background");
}

} // namespace
} // namespace cantovela::staging
