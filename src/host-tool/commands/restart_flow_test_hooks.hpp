#pragma once
// Test seam of stopRenderers(): called with a renderer's pid after it passed
// the signature and bundle checks and before the signal goes out. Tests
// only; empty (the default) calls nothing. Not thread-safe: set it while no
// stop runs.

#include <functional>

#include <sys/types.h>

namespace cantovela::host_tool::test_hooks {

void setRendererCheckedHook(std::function<void(pid_t)> hook);

} // namespace cantovela::host_tool::test_hooks
