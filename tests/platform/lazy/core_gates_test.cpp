// The core's uses of ICU and libcrypto in a program that opens them on first
// use. While they cannot be loaded, digests and keys fail with the load error
// and Unicode text is read by code points and left as it is; a second later
// both work. The case runs in a process of its own (a death test that runs
// the program again), where neither library has been opened yet.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/core/clock.hpp"
#include "platform/core/encoding.hpp"
#include "platform/core/unicode.hpp"
#include "platform/identity/signing.hpp"
#include "platform/lazy/lazy.hpp"
#include "support/exhausted_descriptors.hpp"
#include "support/retry_clock.hpp"

namespace cantovela::testing {
namespace {

const std::string kDecomposed = "e\xCC\x81"; // e and a combining acute accent
const std::string kComposed = "\xC3\xA9";    // é
const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// What went wrong, one line each.
std::string gatesWithoutAndWithTheLibraries() {
    std::string failures;
    const auto check = [&](bool holds, const char* what) {
        if (!holds) failures += std::string(what) + "\n";
    };
    RetryClock clock;
    {
        ExhaustedDescriptors exhausted;
        const auto digest = plat::sha256Hex(std::string_view("abc"));
        check(!digest && digest.error().code == 3587, "a digest fails with the load error");
        const auto key = plat::identity::SigningKey::generate();
        check(!key && key.error().code == 3587, "a key fails with the load error");
        check(plat::unicode::graphemeCount(kDecomposed) == 2, "characters are code points");
        check(plat::unicode::toNFC(kDecomposed) == kDecomposed, "text is left as it is");
    }
    clock->advance(std::chrono::seconds(1));
    const auto digest = plat::sha256Hex(std::string_view("abc"));
    check(digest && *digest == kAbcDigest, "a digest a second later");
    check(static_cast<bool>(plat::identity::SigningKey::generate()), "a key a second later");
    check(plat::unicode::graphemeCount(kDecomposed) == 1, "characters a second later");
    check(plat::unicode::toNFC(kDecomposed) == kComposed, "normalization a second later");
    return failures;
}

TEST(LazyCoreGatesDeathTest, DigestsKeysAndUnicodeWaitForTheirLibraries) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string failures = gatesWithoutAndWithTheLibraries();
            std::fputs(failures.c_str(), stderr);
            std::_Exit(failures.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace cantovela::testing
