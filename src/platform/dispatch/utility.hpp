#pragma once
// The utility executor: runs blocks concurrently on a small pool of worker
// threads, for work that may block for a long time (a socket reader). Workers
// are started on demand up to a fixed cap and end after a few seconds idle;
// when every worker is busy at the cap, blocks wait for a free one. There is
// no ordering between blocks and no sync.
//
// Thread safety: `async` may be called from any thread. The executor lives for
// the whole process and is never destroyed.
//
// Blocks must not throw: an exception escaping a block ends the process.

#include <cstddef>

#include "platform/dispatch/block.hpp"

namespace plat::dispatch {

class UtilityExecutor {
  public:
    virtual ~UtilityExecutor() = default;
    virtual void async(Block block) = 0;
    // Most workers that run at the same time.
    virtual std::size_t maxWorkers() const = 0;
};

UtilityExecutor& utility();

} // namespace plat::dispatch
