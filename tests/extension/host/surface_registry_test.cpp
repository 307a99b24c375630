// The surface registry's tables: acquisitions by generation, commits that
// replace or are refused, finish, surfaces and close by prefix, and the stop
// operation. The registry is generic; most cases use a plain value surface.

#include "extension/host/surface_registry.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace cantovela::host {
namespace {

// Minimal surface value for the registry. Tests tell surfaces apart by name, and pointer identity
// decides equality in checks such as `refused.toStop == built` and the race test's map.
struct Token {
    std::string name;
};
using Registry = WallpaperSurfaceRegistry<Token>;
using TokenRef = std::shared_ptr<Token>;

// Each call makes its own shared object, so two tokens with the same name are still different
// pointers.
TokenRef token(std::string name) {
    return std::make_shared<Token>(Token{std::move(name)});
}

// Every registry call here runs under the registry's lock. connect takes `registry.lock()`
// directly; the rest go through withLock. The helpers return plain names so the tests can compare
// sorted lists of strings.
class RegistryTest : public ::testing::Test {
  protected:
    // The connection is stamped with nextGeneration while the registry's lock is held. In a fresh
    // registry the first two calls give generations 1 and 2, and a later nextGeneration reports 3.
    std::shared_ptr<Registry::Connection> connect() {
        std::lock_guard guard(registry.lock());
        return std::make_shared<Registry::Connection>(registry.nextGeneration());
    }
    // Returns null when the key is refused to this owner: the owner is closed or null, or the key
    // is committed or pending for a newer generation. Otherwise returns a new acquisition that
    // records owner and key.
    std::shared_ptr<Registry::Acquisition> begin(const std::string& key,
                                                 const std::shared_ptr<Registry::Connection>& owner) {
        return registry.withLock([&](Registry& r) { return r.begin(key, owner); });
    }
    // On success, toStop is the surface the commit replaced, or null for a free key. On refusal,
    // toStop is the very surface passed in, handed back so the caller can stop it.
    Registry::CommitResult commit(const std::shared_ptr<Registry::Acquisition>& a, TokenRef surface) {
        return registry.withLock([&](Registry& r) { return r.commit(a, std::move(surface)); });
    }
    // After a successful commit, finish changes nothing. An acquisition replaced by a newer one
    // leaves that newer one pending when finished, as the pending count of 1 in the
    // replaced-acquisition test shows.
    void finish(const std::shared_ptr<Registry::Acquisition>& a) {
        registry.withLock([&](Registry& r) { r.finish(a); });
    }
    // Acquires and commits in one go; the surface it replaced, if any.
    TokenRef acquire(const std::string& key, const std::shared_ptr<Registry::Connection>& owner,
                     TokenRef surface) {
        // EXPECT rather than ASSERT: gtest's ASSERT macros cannot be used in a function that
        // returns a value. The null check then keeps a refused begin from reaching commit.
        auto a = begin(key, owner);
        EXPECT_TRUE(a) << key;
        if (!a) return nullptr;
        auto result = commit(a, std::move(surface));
        EXPECT_TRUE(result.committed) << key;
        // Finish follows commit in the same begin, commit, finish order the other callers use.
        // After a commit it leaves no pending acquisition behind.
        finish(a);
        // Null when the key was free, so callers write EXPECT_FALSE(acquire(...)) for a first
        // acquisition and ASSERT_TRUE for a replacement.
        return result.toStop;
    }
    // Sorting makes the comparisons independent of the order in which surfaces or close list their
    // results.
    std::vector<std::string> names(const std::vector<TokenRef>& list) {
        std::vector<std::string> out;
        for (const auto& t : list)
            out.push_back(t->name);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Lists only entries owned by this connection whose key matches the prefix under
    // keyMatchesPrefix. After a takeover, the older owner sees nothing under the same prefix.
    std::vector<std::string> surfaces(const std::shared_ptr<Registry::Connection>& owner,
                                      std::string_view prefix) {
        return names(registry.withLock([&](Registry& r) { return r.surfaces(owner, prefix); }));
    }
    // With nullopt the whole connection is closed and marked closed. With a prefix only matching
    // keys go, and the connection stays open. Either way the removed committed surfaces come back
    // for the caller to stop, and matching pending acquisitions are dropped.
    std::vector<std::string> close(const std::shared_ptr<Registry::Connection>& owner,
                                   std::optional<std::string_view> prefix) {
        return names(registry.withLock([&](Registry& r) { return r.close(owner, prefix); }));
    }

    // Filled only by the stop operation below. Several tests expect it to stay empty because the
    // registry hands surfaces back instead of stopping them.
    std::vector<std::string> stopped;
    // Declared after stopped, so the vector the lambda appends to is constructed first.
    Registry registry{[this](const TokenRef& t) { stopped.push_back(t->name); }};
};

// Generations start at 1 and rise by one per connection. nextGeneration, read afterwards, reports
// the value the next connection would get.
TEST_F(RegistryTest, GenerationsCountFromOneAndConnectionsStartOpen) {
    auto a = connect();
    auto b = connect();
    EXPECT_EQ(a->generation, 1u);
    EXPECT_EQ(b->generation, 2u);
    EXPECT_FALSE(a->closed);
    EXPECT_EQ(registry.withLock([](Registry& r) { return r.nextGeneration(); }), 3u);
}

TEST_F(RegistryTest, BeginIsRefusedToClosedOwnersAndToOlderGenerations) {
    auto older = connect();
    auto newer = connect();
    auto closed = connect();
    close(closed, std::nullopt);
    EXPECT_TRUE(closed->closed);
    // A closed connection is refused even for a key that nobody holds.
    EXPECT_FALSE(begin("k@1", closed));

    // A newer connection's committed entry refuses an older one.
    EXPECT_FALSE(acquire("held@1", newer, token("held")));
    // Generation 1 loses to generation 2's committed entry on the same key.
    EXPECT_FALSE(begin("held@1", older));
    // A newer connection's pending acquisition too.
    auto pending = begin("pending@1", newer);
    ASSERT_TRUE(pending);
    EXPECT_FALSE(begin("pending@1", older));
    // The newer connection may take a key the older one holds or acquires.
    EXPECT_FALSE(acquire("old@1", older, token("old")));
    // The reverse order succeeds: generation 2 begins on a key committed by generation 1, and its
    // commit hands back "old".
    auto takeover = begin("old@1", newer);
    ASSERT_TRUE(takeover);
    auto result = commit(takeover, token("new"));
    EXPECT_TRUE(result.committed);
    ASSERT_TRUE(result.toStop);
    EXPECT_EQ(result.toStop->name, "old");
    // The replaced entry no longer belongs to the older owner, so its surfaces query comes back
    // empty.
    EXPECT_EQ(surfaces(older, "old@"), std::vector<std::string>{});
    EXPECT_EQ(surfaces(newer, "old@"), std::vector<std::string>{"new"});
    EXPECT_TRUE(stopped.empty()) << "the registry never stops by itself";
}

TEST_F(RegistryTest, ReplacedPendingAcquisitionIsRefusedAndItsFinishKeepsTheNewer) {
    // Runs once with a second begin from the same connection and once from a newer one. In both
    // runs the second acquisition supersedes the first.
    for (bool sameOwner : {true, false}) {
        SCOPED_TRACE(sameOwner ? "same connection" : "newer connection");
        auto first = connect();
        auto second = sameOwner ? first : connect();
        const std::string key = sameOwner ? "same@2" : "newer@2";
        auto a = begin(key, first);
        auto b = begin(key, second);
        ASSERT_TRUE(a && b);
        EXPECT_NE(a, b);
        EXPECT_EQ(b->owner, second);
        EXPECT_EQ(b->key, key);

        auto built = token("a");
        // The first acquisition was superseded, so its commit is refused and returns the same
        // pointer it was given.
        auto refused = commit(a, built);
        EXPECT_FALSE(refused.committed);
        EXPECT_EQ(refused.toStop, built) << "the surface just built goes back to be stopped";
        finish(a);
        // Finishing the superseded acquisition must not remove b, which is still pending, so the
        // count stays 1.
        EXPECT_EQ(registry.withLock([](Registry& r) { return r.pendingCount(); }), 1u);

        auto accepted = commit(b, token("b"));
        EXPECT_TRUE(accepted.committed);
        EXPECT_FALSE(accepted.toStop);
        finish(b); // after a commit: nothing
        EXPECT_EQ(registry.withLock([](Registry& r) { return r.pendingCount(); }), 0u);
        // `key.find('@') + 1` cuts the key after its first '@'. "same@2" gives the prefix "same@",
        // which matches "same@2" as prefix plus display id.
        EXPECT_EQ(surfaces(second, key.substr(0, key.find('@') + 1)), std::vector<std::string>{"b"});
    }
}

TEST_F(RegistryTest, RecommitOfAHeldKeyHandsBackTheOldSurface) {
    auto owner = connect();
    EXPECT_FALSE(acquire("w@1", owner, token("one")));
    // Same owner, same key, second commit: the first token comes back as the surface to stop.
    auto replaced = acquire("w@1", owner, token("two"));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->name, "one");
    EXPECT_EQ(surfaces(owner, "w@"), std::vector<std::string>{"two"});
    // Null arguments are refused quietly.
    EXPECT_FALSE(commit(nullptr, token("x")).committed);
    // A null acquisition passed to finish must simply return.
    finish(nullptr);
    EXPECT_FALSE(begin("w@1", nullptr));
}

TEST_F(RegistryTest, CloseWithPrefixRemovesOnlyMatchesAndKeepsTheConnectionOpen) {
    auto mine = connect();
    auto other = connect();
    EXPECT_FALSE(acquire("A@1", mine, token("A1")));
    EXPECT_FALSE(acquire("A@2", mine, token("A2")));
    EXPECT_FALSE(acquire("B@1", mine, token("B1")));
    EXPECT_FALSE(acquire("A@3", other, token("otherA3")));
    auto pendingA = begin("A@4", mine);
    auto pendingB = begin("B@4", mine);
    ASSERT_TRUE(pendingA && pendingB);

    // Only mine's A keys go: A1 and A2 come back, while B1 and other's A@3 stay. The pending A@4
    // is dropped with them.
    EXPECT_EQ(close(mine, "A@"), (std::vector<std::string>{"A1", "A2"}));
    EXPECT_FALSE(mine->closed);
    EXPECT_FALSE(commit(pendingA, token("late")).committed) << "its pending acquisition went too";
    // A pending acquisition on a key outside the prefix survives the close and can still commit.
    EXPECT_TRUE(commit(pendingB, token("B4")).committed);
    EXPECT_EQ(surfaces(mine, "B@"), (std::vector<std::string>{"B1", "B4"}));
    EXPECT_EQ(surfaces(other, "A@"), std::vector<std::string>{"otherA3"});
    // New acquisitions of the prefix are still allowed.
    EXPECT_FALSE(acquire("A@1", mine, token("again")));
    EXPECT_EQ(surfaces(mine, "A@"), std::vector<std::string>{"again"});
    // A prefix nothing matches removes nothing.
    EXPECT_EQ(close(mine, "C@"), std::vector<std::string>{});
}

TEST_F(RegistryTest, CloseWithoutPrefixEndsTheConnectionAndSparesNewerOnes) {
    auto older = connect();
    auto newer = connect();
    EXPECT_FALSE(acquire("shared@1", older, token("old")));
    EXPECT_FALSE(acquire("own@1", older, token("own")));
    // The newer generation takes "shared@1", and its acquire returns "old". That surface is
    // therefore handed out here and is not part of older's close below.
    ASSERT_TRUE(acquire("shared@1", newer, token("new"))); // replaces "old"
    auto pending = begin("late@1", older);
    ASSERT_TRUE(pending);

    // Only "own" comes back. "shared@1" belongs to newer now, and the pending "late@1" had no
    // committed surface to return.
    EXPECT_EQ(close(older, std::nullopt), std::vector<std::string>{"own"});
    EXPECT_TRUE(older->closed);
    EXPECT_FALSE(commit(pending, token("late")).committed);
    EXPECT_FALSE(begin("free@1", older)) << "a closed connection never acquires again";
    EXPECT_EQ(surfaces(newer, "shared@"), std::vector<std::string>{"new"});
    // One entry is left: newer's "shared@1".
    EXPECT_EQ(registry.withLock([](Registry& r) { return r.entryCount(); }), 1u);
    // Closing again finds nothing.
    EXPECT_EQ(close(older, std::nullopt), std::vector<std::string>{});
}

// A wallpaper key without a UUID is the id's description and may hold "@".
// A prefix only selects its own wallpaper's keys: prefix + display id.
TEST_F(RegistryTest, PrefixSelectsOnlyKeysEndingInADisplayId) {
    auto owner = connect();
    for (const char* key : {"abc@1", "abc@4294967295", "abc@x@1", "abc@@2", "abc@5@1", "abcd@1", "ab@1"})
        EXPECT_FALSE(acquire(key, owner, token(key)));
    // "abc@" matches a key only when the rest is a display id. "abc@1" and "abc@4294967295" match.
    // "abc@x@1", "abc@@2" and "abc@5@1" do not, because their rest is not all digits. "abcd@1" and
    // "ab@1" do not start with the prefix.
    EXPECT_EQ(surfaces(owner, "abc@"), (std::vector<std::string>{"abc@1", "abc@4294967295"}));
    EXPECT_EQ(surfaces(owner, "abc@x@"), std::vector<std::string>{"abc@x@1"});
    EXPECT_EQ(surfaces(owner, "abc@5@"), std::vector<std::string>{"abc@5@1"});
    EXPECT_EQ(surfaces(owner, "abc@@"), std::vector<std::string>{"abc@@2"});
    // A pending acquisition under another wallpaper's prefix, used to show that close("abc@")
    // leaves it alone.
    auto pendingOther = begin("abc@x@2", owner);
    ASSERT_TRUE(pendingOther);
    EXPECT_EQ(close(owner, "abc@"), (std::vector<std::string>{"abc@1", "abc@4294967295"}));
    EXPECT_TRUE(commit(pendingOther, token("abc@x@2")).committed) << "another wallpaper's acquisition stays";
    EXPECT_EQ(surfaces(owner, "abc@x@"), (std::vector<std::string>{"abc@x@1", "abc@x@2"}));

    // The rest after the prefix must be one to ten plain decimal digits with a value no greater
    // than 4294967295, the largest 32-bit unsigned value. So "k@4294967296" and the eleven-digit
    // "k@00000000001" fail, while the ten-digit "k@0000000001" passes. Signs, spaces, letters and
    // an empty rest fail. Matching is case-sensitive. With an empty prefix the rest is "k@1",
    // which is not all digits.
    const struct {
        const char* key;
        const char* prefix;
        bool matches;
    } rows[] = {
        {"k@0", "k@", true},           {"k@4294967295", "k@", true},
        {"k@4294967296", "k@", false}, {"k@00000000001", "k@", false}, // eleven digits
        {"k@0000000001", "k@", true},  {"k@", "k@", false},
        {"k@1a", "k@", false},         {"k@-1", "k@", false},
        {"k@+1", "k@", false},         {"k@ 1", "k@", false},
        {"k@x@1", "k@", false},        {"k@1", "", false},
        {"x@1", "k@", false},          {"K@1", "k@", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(keyMatchesPrefix(r.key, r.prefix), r.matches) << r.key << " / " << r.prefix;
}

TEST_F(RegistryTest, StopRunsTheStopOperationOnly) {
    // stop runs the operation given at construction. The null surface on the next line is skipped,
    // so only "s" is recorded.
    registry.stop(token("s"));
    registry.stop(nullptr);
    EXPECT_EQ(stopped, std::vector<std::string>{"s"});
}

// Connections of every generation race for one key: the newest one wins, and
// every other surface is handed back to be stopped exactly once.
TEST_F(RegistryTest, RacingConnectionsLeaveTheNewestOwnerAndHandBackTheRest) {
    // Connections are made one after another, so owners[i] has generation i + 1 and owners.back()
    // is the newest.
    constexpr int kConnections = 16;
    constexpr int kRounds = 50;
    std::vector<std::shared_ptr<Registry::Connection>> owners;
    for (int i = 0; i < kConnections; ++i)
        owners.push_back(connect());
    std::mutex handedMutex;
    // Keyed by address, so a surface handed back twice would show a count of 2.
    std::map<const Token*, int> handedBack;
    std::atomic<int> committed{0};
    // Every token is kept alive here, so no freed address can be reused by a later token and merge
    // two map keys.
    std::vector<TokenRef> built; // keeps every token's address unique
    std::mutex builtMutex;
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                auto a = begin("race@1", owners[i]);
                // Refused while a newer connection holds the key or has it pending, so older
                // threads may skip many rounds.
                if (!a) continue;
                auto surface = token(std::to_string(i));
                {
                    std::lock_guard lock(builtMutex);
                    built.push_back(surface);
                }
                auto result = commit(a, surface);
                // Finish runs after every commit, so no acquisition can stay pending; after the
                // join the pending count must be 0.
                finish(a);
                if (result.committed) ++committed;
                if (result.toStop) {
                    std::lock_guard lock(handedMutex);
                    // toStop is either this thread's refused surface or the surface its commit
                    // replaced.
                    ++handedBack[result.toStop.get()];
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // The newest connection's begins are never refused, so its last committed token, named "15",
    // must be the final entry.
    auto winner = registry.withLock([&](Registry& r) { return r.surfaces(owners.back(), "race@"); });
    ASSERT_EQ(winner.size(), 1u);
    EXPECT_EQ(winner[0]->name, std::to_string(kConnections - 1));
    EXPECT_EQ(registry.withLock([](Registry& r) { return r.pendingCount(); }), 0u);
    // Every surface built is either the final entry or handed back exactly once, so the map holds
    // one fewer than built.
    EXPECT_EQ(handedBack.size() + 1, built.size()) << "every surface but the last one comes back";
    for (const auto& [surface, count] : handedBack) {
        EXPECT_EQ(count, 1);
        EXPECT_NE(surface, winner[0].get());
    }
    EXPECT_GE(committed.load(), 1);
}

} // namespace
} // namespace cantovela::host
