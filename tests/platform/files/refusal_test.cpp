#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "files_support.hpp"
#include "platform/files/files.hpp"
#include "platform/files/refusal.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace files_test;
namespace pf = plat::files;
using cantovela::testing::TempDir;

TEST(FileRefusal, RulesMatchByCallPathCountAndTimes) {
    EXPECT_FALSE(pf::refusalsInstalled());
    EXPECT_EQ(pf::refusedError(pf::Call::create, "/x"), 0);
    {
        pf::ScopedRefusal refusal({
            {.call = pf::Call::create, .error = EACCES, .afterCalls = 1, .times = 2, .under = "/a/b"},
            {.call = pf::Call::create, .error = EROFS, .under = "/c/"},
        });
        EXPECT_TRUE(pf::refusalsInstalled());
        // Another call kind or another place: never.
        EXPECT_EQ(pf::refusedError(pf::Call::open, "/a/b/f"), 0);
        EXPECT_EQ(pf::refusedError(pf::Call::create, "/a/bc"), 0);
        EXPECT_EQ(pf::refusedError(pf::Call::create, "/a"), 0);
        // One call goes through, the next two are refused, then the rule is spent.
        EXPECT_EQ(pf::refusedError(pf::Call::create, "/a/b/f"), 0);
        EXPECT_EQ(pf::refusedError(pf::Call::create, "/a/b"), EACCES);
        EXPECT_EQ(pf::refusedError(pf::Call::create, "/a/b/c/d"), EACCES);
        EXPECT_EQ(pf::refusedError(pf::Call::create, "/a/b/f"), 0);
        EXPECT_EQ(pf::refusedError(pf::Call::create, "/c/x"), EROFS);
        EXPECT_EQ(refusal.refusals(), 3u);
        {
            // A newer holder is asked first.
            pf::ScopedRefusal inner({.call = pf::Call::create, .error = ENOSPC});
            EXPECT_EQ(pf::refusedError(pf::Call::create, "/c/x"), ENOSPC);
            EXPECT_EQ(inner.refusals(), 1u);
        }
        EXPECT_EQ(pf::refusedError(pf::Call::create, "/c/x"), EROFS);
    }
    EXPECT_FALSE(pf::refusalsInstalled());
    EXPECT_EQ(pf::refusedError(pf::Call::create, "/c/x"), 0);
}

TEST(FileRefusal, ByteBudgetCutsTheLastWriteShort) {
    pf::ScopedRefusal refusal({.call = pf::Call::write, .error = ENOSPC, .afterBytes = 10});
    auto d = pf::refusedBytes(pf::Call::write, "/f", 4);
    EXPECT_EQ(d.error, 0);
    EXPECT_EQ(d.allowed, 4u);
    d = pf::refusedBytes(pf::Call::write, "/f", 100);
    EXPECT_EQ(d.error, 0);
    EXPECT_EQ(d.allowed, 6u);
    d = pf::refusedBytes(pf::Call::write, "/f", 1);
    EXPECT_EQ(d.error, ENOSPC);
    EXPECT_EQ(pf::refusedError(pf::Call::write, "/f"), ENOSPC);
    EXPECT_EQ(refusal.refusals(), 2u);
}

TEST(FileRefusal, ThreadsSeeOnlyTheirOwnFolder) {
    TempDir dir("files-refusal");
    fs::create_directory(dir / "refused");
    fs::create_directory(dir / "free");
    pf::ScopedRefusal refusal({.call = pf::Call::create, .error = EACCES, .under = dir / "refused"});
    std::atomic<int> refusedOk{0}, freeFailed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const std::string name = std::to_string(t) + "-" + std::to_string(i);
                if (pf::writeFileAtomically(dir / "refused" / name, "x").ok()) ++refusedOk;
                if (!pf::writeFileAtomically(dir / "free" / name, "x").ok()) ++freeFailed;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(refusedOk, 0);
    EXPECT_EQ(freeFailed, 0);
    EXPECT_EQ(refusal.refusals(), 200u);
    EXPECT_TRUE(fs::is_empty(dir / "refused"));
    EXPECT_EQ(namesIn(dir / "free").size(), 200u);
}

} // namespace
