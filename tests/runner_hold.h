#pragma once

// Link-time wraps of waitid and poll (--wrap=waitid --wrap=poll) that put
// the runner into the races its loop must win, whatever the machine's load:
// an exit between a look at the child and the deadline check that follows
// it, or an exit that is not yet visible when end of file has arrived.
// Disarmed, the wraps pass every call straight through.

#include <stdint.h>

namespace runner_hold {

enum class Where {
  // Right after a look that found the child still running: the next step is
  // the deadline check in the middle of the pass.
  afterExitCheck,
  // In place of the next wait for news: the next step is the deadline check
  // at the top of the following pass.
  inWait,
  // No hold: the first look that would find the child exited finds it still
  // running, as when end of file reaches the pipe a moment before the exit
  // can be seen.
  exitHiddenOnce,
};

// Arms one hold until the child has exited and `untilNanoseconds` (on the
// monotonic clock) has passed; exitHiddenOnce ignores the time.
void arm(Where where, int64_t untilNanoseconds);
// Disarms what did not take place; returns whether it did.
bool disarm();

}  // namespace runner_hold
