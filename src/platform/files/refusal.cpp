#include "platform/files/refusal.hpp"

#include <algorithm>
#include <mutex>

namespace plat::files {

struct ScopedRefusal::State {
    struct Rule {
        RefusalRule rule;
        std::uint64_t calls = 0;
        std::uint64_t bytes = 0;
        std::uint64_t refused = 0;
    };
    std::vector<Rule> rules;
    std::size_t refusals = 0;
};

namespace {

std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

// Installed holders, newest last. Guarded by registryMutex().
std::vector<ScopedRefusal::State*>& registry() {
    static std::vector<ScopedRefusal::State*> states;
    return states;
}

bool isUnder(const std::filesystem::path& path, const std::filesystem::path& folder) {
    if (folder.empty()) return true;
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        // A trailing separator shows up as one empty last component.
        if (f->empty() && std::next(f) == folder.end()) return true;
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

bool byteCounted(const RefusalRule& rule) {
    return rule.call == Call::write && rule.afterBytes.has_value();
}

// Decides one call under the registry lock.
ByteDecision decide(Call call, const std::filesystem::path& path, std::size_t requested) {
    std::lock_guard lock(registryMutex());
    auto& states = registry();
    for (auto s = states.rbegin(); s != states.rend(); ++s) {
        for (auto& r : (*s)->rules) {
            if (r.rule.call != call || !isUnder(path, r.rule.under)) continue;
            if (r.rule.times && r.refused >= *r.rule.times) continue;
            if (r.calls < r.rule.afterCalls) {
                ++r.calls;
                return {0, requested};
            }
            if (byteCounted(r.rule) && r.bytes < *r.rule.afterBytes) {
                const std::uint64_t left = *r.rule.afterBytes - r.bytes;
                const std::size_t allowed =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, requested));
                r.bytes += allowed;
                if (allowed > 0 || requested == 0) return {0, allowed};
            }
            ++r.refused;
            ++(*s)->refusals;
            return {r.rule.error, 0};
        }
    }
    return {0, requested};
}

} // namespace

ScopedRefusal::ScopedRefusal(std::vector<RefusalRule> rules) : state_(std::make_unique<State>()) {
    for (auto& rule : rules)
        state_->rules.push_back({std::move(rule)});
    std::lock_guard lock(registryMutex());
    registry().push_back(state_.get());
    detail::installedRefusals.fetch_add(1, std::memory_order_relaxed);
}

ScopedRefusal::~ScopedRefusal() {
    {
        std::lock_guard lock(registryMutex());
        auto& states = registry();
        states.erase(std::remove(states.begin(), states.end(), state_.get()), states.end());
        detail::installedRefusals.fetch_sub(1, std::memory_order_relaxed);
    }
}

std::size_t ScopedRefusal::refusals() const {
    std::lock_guard lock(registryMutex());
    return state_->refusals;
}

int refusedError(Call call, const std::filesystem::path& path) {
    if (!refusalsInstalled()) return 0;
    return decide(call, path, 0).error;
}

ByteDecision refusedBytes(Call call, const std::filesystem::path& path, std::size_t requested) {
    if (!refusalsInstalled()) return {0, requested};
    return decide(call, path, requested);
}

} // namespace plat::files
