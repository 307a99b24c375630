#pragma once
// Block: a move-only callable taking no arguments, the unit of work handed to
// queues and the utility executor. It accepts lambdas that capture move-only
// values (promises, unique_ptr).

#include <chrono>
#include <cmath>
#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace plat::dispatch {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// A duration from seconds given as a real number (1.0 / 30 for a frame tick).
// Negative and NaN become zero; values beyond the range saturate.
inline Duration fromSeconds(double seconds) {
    if (!(seconds > 0)) return Duration::zero();
    const double ns = seconds * 1e9;
    if (ns >= static_cast<double>(Duration::max().count())) return Duration::max();
    return Duration(static_cast<Duration::rep>(std::llround(ns)));
}

class Block {
  public:
    Block() = default;

    template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Block> && std::invocable<std::decay_t<F>&>) Block(F&& f)
        : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}

    Block(Block&&) noexcept = default;
    Block& operator=(Block&&) noexcept = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    explicit operator bool() const { return impl_ != nullptr; }
    void operator()() { impl_->call(); }

  private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void call() = 0;
    };
    template <class F> struct Model final : Concept {
        template <class G> explicit Model(G&& g) : f(std::forward<G>(g)) {}
        void call() override { f(); }
        F f;
    };
    std::unique_ptr<Concept> impl_;
};

} // namespace plat::dispatch
