#include "platform/graphics/transaction.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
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

struct PublicationObserver {
    std::uint64_t token = 0;
    std::weak_ptr<Layer> layer;
    std::uint64_t seenGeneration = 0; // of the snapshot last reported (0: none)
    std::shared_ptr<const std::function<void()>> call;
};

struct PublicationObservers {
    // Held while observers run, so a publication's commit returns only once
    // its observers have been called, even when another thread's
    // publication noticed the new snapshot first. Recursive: observers may
    // add and remove observers.
    std::recursive_mutex mutex;
    std::vector<PublicationObserver> list;
    std::uint64_t nextToken = 1;
    std::atomic<std::size_t> count{0}; // lets publications skip the lock when there are none
};

// Never destroyed: threads may still publish while the process exits.
PublicationObservers& publicationObservers() {
    static auto* observers = new PublicationObservers;
    return *observers;
}

void notifyObservers() {
    auto& o = publicationObservers();
    if (o.count.load(std::memory_order_acquire) == 0) return;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const std::function<void()>>>> due;
    std::vector<LayerRef> held; // released after the lock: a last reference may go here
    std::lock_guard lock(o.mutex);
    for (auto& entry : o.list) {
        LayerRef layer = entry.layer.lock();
        if (!layer) continue;
        const LayerNodeRef node = layer->committedTree();
        held.push_back(std::move(layer));
        if (!node || node->generation == entry.seenGeneration) continue;
        entry.seenGeneration = node->generation;
        due.emplace_back(entry.token, entry.call);
    }
    for (const auto& entry : due) {
        // An observer removed by an earlier one is not called.
        const std::uint64_t token = entry.first;
        if (std::any_of(o.list.begin(), o.list.end(), [token](const auto& e) { return e.token == token; }))
            (*entry.second)();
    }
}

void publish(ThreadTransactions& t) {
    std::vector<std::weak_ptr<Layer>> touched;
    touched.swap(t.touched);
    t.round = nextRound();
    ++t.publications;
    detail::publishTrees(touched);
    notifyObservers();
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

std::uint64_t Transaction::addPublicationObserver(const std::shared_ptr<Layer>& layer,
                                                  std::function<void()> observer) {
    auto& o = publicationObservers();
    PublicationObserver entry;
    entry.layer = layer;
    if (layer)
        if (const LayerNodeRef node = layer->committedTree()) entry.seenGeneration = node->generation;
    entry.call = std::make_shared<const std::function<void()>>(std::move(observer));
    std::lock_guard lock(o.mutex);
    entry.token = o.nextToken++;
    const std::uint64_t token = entry.token;
    if (layer && *entry.call) {
        o.list.push_back(std::move(entry));
        o.count.store(o.list.size(), std::memory_order_release);
    }
    return token;
}

void Transaction::removePublicationObserver(std::uint64_t token) {
    auto& o = publicationObservers();
    std::shared_ptr<const std::function<void()>> dropped; // destroyed after the lock
    std::lock_guard lock(o.mutex);
    auto it = std::find_if(o.list.begin(), o.list.end(),
                           [&](const PublicationObserver& e) { return e.token == token; });
    if (it == o.list.end()) return;
    dropped = std::move(it->call);
    o.list.erase(it);
    o.count.store(o.list.size(), std::memory_order_release);
}

TransactionScope::TransactionScope(bool disableActions) {
    Transaction::begin();
    if (disableActions) Transaction::setDisableActions(true);
}

TransactionScope::~TransactionScope() {
    Transaction::commit();
}

} // namespace plat
