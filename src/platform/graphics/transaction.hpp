#pragma once
// Transactions group layer changes so that they reach compositors together.
//
// Each thread has its own nest of transactions. begin() opens a level,
// commit() closes one; the outermost commit publishes every tree a layer of
// which was changed on this thread since the last publication: the tree's
// layers are snapshot into immutable nodes and each touched root's published
// snapshot is replaced in one step. A compositor on another thread therefore
// sees a tree either before or after a whole transaction, never in between.
//
// Changes made outside any transaction are kept until the next outermost
// commit or flush() on the same thread. flush() publishes them when no
// transaction is open (inside one it does nothing: the outermost commit will).
//
// Rule: a tree is changed by one thread at a time, and changes made on a
// thread are committed (or flushed) by that thread before another thread
// takes the tree over. Compositors only read published snapshots.
//
// Publication observers let code that shows a tree elsewhere (a remote
// context) learn that a new snapshot of it was published.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace plat {

class Layer;

class Transaction {
  public:
    static void begin();
    // Closes the innermost level; the outermost publishes. A commit without a
    // matching begin is ignored.
    static void commit();
    // Publishes changes made outside transactions when none is open.
    static void flush();

    // Per level; a new level starts with its parent's value. There are no
    // implicit actions, so this is only recorded for callers that ask.
    static bool disableActions();
    static void setDisableActions(bool disable);

    // Open levels on this thread.
    static std::size_t depth();
    // Outermost commits (publications) on this thread so far.
    static std::size_t publications();

    // Called by layers when they change.
    static void noteChange(Layer& layer);

    // After each outermost commit or flush, on the publishing thread and
    // once the snapshots are in place, every observer whose layer now has a
    // published snapshot (committedTree()) other than the one it was last
    // called for is called once; the commit returns after that call, even
    // when another thread's publication made it. Observers run under the
    // observers' lock: they must be quick (hand the work to a queue) and
    // never wait for another thread that publishes; they may add or remove
    // observers. The layer is held weakly. Returns a token for removal
    // (never 0).
    static std::uint64_t addPublicationObserver(const std::shared_ptr<Layer>& layer,
                                                std::function<void()> observer);
    // After this returns the observer is not called again, and no call of
    // it is under way on another thread.
    static void removePublicationObserver(std::uint64_t token);
};

// begin() on construction, commit() on destruction.
class TransactionScope {
  public:
    explicit TransactionScope(bool disableActions = false);
    ~TransactionScope();
    TransactionScope(const TransactionScope&) = delete;
    TransactionScope& operator=(const TransactionScope&) = delete;
};

} // namespace plat
