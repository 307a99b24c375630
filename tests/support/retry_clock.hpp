#pragma once
// A manual clock spacing the lazy loader's tries (plat::lazy::setRetryClock)
// while the holder lives: a failed assertion cannot leave the loader on a
// clock that is gone.

#include "platform/core/clock.hpp"
#include "platform/lazy/lazy.hpp"

namespace cantovela::testing {

class RetryClock {
  public:
    RetryClock() { plat::lazy::setRetryClock(&clock_); }
    ~RetryClock() { plat::lazy::setRetryClock(nullptr); }
    RetryClock(const RetryClock&) = delete;
    RetryClock& operator=(const RetryClock&) = delete;

    plat::ManualClock* operator->() { return &clock_; }

  private:
    plat::ManualClock clock_;
};

} // namespace cantovela::testing
