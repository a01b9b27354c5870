#pragma once

// Link-time wraps of the runner's looks and waits (--wrap=waitid,
// --wrap=poll, --wrap=nanosleep). They count the times it went to sleep, and
// they put it into the races its loop must win, whatever the machine's
// load: an exit between a look at the child and the deadline check that
// follows it, or an exit that is not yet visible when end of file has
// arrived. Disarmed, the wraps only count.

#include <stdint.h>

namespace runner_waits {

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

// How often this process has slept in poll or nanosleep: the wake-ups of a
// runner call, read before and after it.
int sleeps();

}  // namespace runner_waits
