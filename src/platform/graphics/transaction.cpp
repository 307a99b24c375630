#include "platform/graphics/transaction.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/graphics/layer.hpp"

namespace plat {

namespace detail {
void publishTrees(const std::vector<std::weak_ptr<Layer>>& touched);
} // namespace detail

namespace {

// Rounds are unique across threads, so a layer noted by one thread's round
// is never mistaken as noted by another's.
std::atomic<std::uint64_t> gNextRound{1};

std::uint64_t nextRound() {
    return gNextRound.fetch_add(1, std::memory_order_relaxed);
}

struct ThreadTransactions {
    std::vector<bool> levels; // disableActions of each open level
    bool implicitDisableActions = false;
    std::vector<std::weak_ptr<Layer>> touched;
    std::uint64_t round = nextRound(); // renewed at each publication; layers note once per round
    std::size_t publications = 0;
};

ThreadTransactions& current() {
    thread_local ThreadTransactions t;
    return t;
}

void publish(ThreadTransactions& t) {
    std::vector<std::weak_ptr<Layer>> touched;
    touched.swap(t.touched);
    t.round = nextRound();
    ++t.publications;
    detail::publishTrees(touched);
}

} // namespace

void Transaction::begin() {
    auto& t = current();
    t.levels.push_back(t.levels.empty() ? t.implicitDisableActions : t.levels.back());
}

void Transaction::commit() {
    auto& t = current();
    if (t.levels.empty()) return;
    t.levels.pop_back();
    if (t.levels.empty()) publish(t);
}

void Transaction::flush() {
    auto& t = current();
    if (t.levels.empty()) publish(t);
}

bool Transaction::disableActions() {
    auto& t = current();
    return t.levels.empty() ? t.implicitDisableActions : bool(t.levels.back());
}

void Transaction::setDisableActions(bool disable) {
    auto& t = current();
    if (t.levels.empty())
        t.implicitDisableActions = disable;
    else
        t.levels.back() = disable;
}

std::size_t Transaction::depth() {
    return current().levels.size();
}

std::size_t Transaction::publications() {
    return current().publications;
}

void Transaction::noteChange(Layer& layer) {
    auto& t = current();
    if (layer.notedRound_ == t.round) return;
    auto weak = layer.weak_from_this();
    if (weak.expired()) return; // not owned yet (being made): its owner's change covers it
    layer.notedRound_ = t.round;
    t.touched.push_back(std::move(weak));
    // A thread that makes layers but never commits must not pile up entries
    // of layers long gone.
    if (t.touched.size() >= 1024 && (t.touched.size() & (t.touched.size() - 1)) == 0)
        std::erase_if(t.touched, [](const std::weak_ptr<Layer>& w) { return w.expired(); });
}

TransactionScope::TransactionScope(bool disableActions) {
    Transaction::begin();
    if (disableActions) Transaction::setDisableActions(true);
}

TransactionScope::~TransactionScope() {
    Transaction::commit();
}

} // namespace plat
