#pragma once

// Link-time wraps of waitid and poll (--wrap=waitid --wrap=poll) that hold
// the runner at one chosen point of its loop until its child has exited and
// a given moment has passed, so that a test can put an exit exactly between
// a look at the child and the deadline check that follows it. Disarmed, the
// wraps pass every call straight through.

#include <stdint.h>

namespace runner_hold {

enum class Where {
  // Right after a look that found the child still running: the next step is
  // the deadline check in the middle of the pass.
  afterExitCheck,
  // In place of the next wait for news: the next step is the deadline check
  // at the top of the following pass.
  inWait,
};

// Arms one hold; `untilNanoseconds` is on the monotonic clock.
void arm(Where where, int64_t untilNanoseconds);
// Disarms a hold that did not take place; returns whether it did.
bool disarm();

}  // namespace runner_hold
