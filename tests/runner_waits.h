#pragma once

// Link-time wraps of the runner's fork, clock, looks, waits and kill
// (--wrap=fork, --wrap=clock_gettime, --wrap=waitid, --wrap=poll,
// --wrap=nanosleep, --wrap=kill). They put the runner into the races its
// loop must win, whatever the machine's load, and they record every wait it
// asks for together with the time it believed was left, so that a wait is
// judged by what was asked, not by how long the machine took. Disarmed, they
// only count.

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <vector>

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

// Whether the hold may end; polled every millisecond with the child's pid.
using Ready = std::function<bool(pid_t child)>;

// Arms one hold at `where` until `ready` says so; exitHiddenOnce ignores it.
void arm(Where where, Ready ready);
// Disarms what did not take place; returns whether it did.
bool disarm();

// A ready condition: the child has exited (seen, not reaped).
bool childExited(pid_t child);

// How often this process has slept in poll or nanosleep: the wake-ups of a
// runner call, read before and after it.
int sleeps();

struct Wait {
  bool nap;  // nanosleep; else poll
  int64_t askedMicroseconds;
  // From the runner's last clock reading to the deadline it computed from
  // its first: what the runner knew when it asked.
  int64_t leftMicroseconds;
  // poll only: it returned with the process descriptor (its second entry)
  // readable.
  bool processDescriptorWoke;
  // How long it took: the machine's part, beside what was asked.
  int64_t tookMicroseconds;
};

// Where the observed call's end came among its waits: how many it had asked
// for when it first read its clock at or past its deadline, and when it
// first sent SIGKILL to its child or the child's group; -1 for never.
struct End {
  int deadlineSeen = -1;
  int killed = -1;
};

// When the observed runner's clock moves forward, once, to a set time
// before its deadline, and stands there until the runner asks for its next
// wait: so that every call meets the end of its deadline in the same state,
// however the machine stretched what came before.
enum class Jump {
  never,
  // After a poll that ran its time, or a nap of 10 ms or more (the naps
  // have grown by then).
  afterAWait,
  // After the hold.
  afterTheHold,
};

// Records the waits of the next runner call on this thread, whose timeout
// is `timeoutMilliseconds`; `jump` moves its clock to `leftMicroseconds`
// before its deadline.
void observe(int timeoutMilliseconds, Jump jump = Jump::never, int64_t leftMicroseconds = 0);
// Stops recording; returns the waits recorded.
std::vector<Wait> observed();
// The end of the call last observed.
End observedEnd();

}  // namespace runner_waits
