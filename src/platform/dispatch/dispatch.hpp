#pragma once
// Serial queues, timers and the utility executor.

#include "platform/dispatch/block.hpp"
#include "platform/dispatch/queue.hpp"
#include "platform/dispatch/timer.hpp"
#include "platform/dispatch/utility.hpp"
