#include "runner_waits.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

extern "C" int __real_waitid(idtype_t type, id_t id, siginfo_t* info, int options);
extern "C" int __real_poll(pollfd* entries, nfds_t count, int timeout);
extern "C" int __real_nanosleep(const timespec* request, timespec* remaining);
extern "C" int __real_clock_gettime(clockid_t clock, timespec* reading);
extern "C" pid_t __real_fork();
extern "C" int __real_kill(pid_t pid, int signal);

namespace {

enum class Armed { no, afterExitCheck, inWait, exitHiddenOnce };

std::atomic<Armed> armed{Armed::no};
std::atomic<bool> done{false};
std::atomic<id_t> lastChild{0};
std::atomic<int> sleepCount{0};
runner_waits::Ready ready;

int64_t nanoseconds(const timespec& reading) {
  return int64_t{reading.tv_sec} * 1000000000 + reading.tv_nsec;
}

int64_t realNow() {
  timespec now{};
  __real_clock_gettime(CLOCK_MONOTONIC, &now);
  return nanoseconds(now);
}

void napOneMillisecond() {
  timespec pause{0, 1000000};
  __real_nanosleep(&pause, nullptr);
}

// What one observed call asked for. Only the observing thread touches it
// between observe() and observed().
struct Observation {
  std::atomic<pid_t> thread{0};
  int timeoutMilliseconds = 0;
  runner_waits::Jump jump = runner_waits::Jump::never;
  int64_t jumpLeftMicroseconds = 0;
  // From the jump to the next wait the clock stands still, so that the wait
  // is asked with exactly the time set left, however long the runner took
  // to ask it; then it runs on from there.
  bool frozen = false;
  int64_t offsetNanoseconds = 0;
  int64_t deadlineMicroseconds = -1;
  int64_t lastReadingMicroseconds = 0;
  std::vector<runner_waits::Wait> waits;
  // When the wait in progress began, on the real clock.
  int64_t waitBeganNanoseconds = 0;
  runner_waits::End end;
} observation;

bool observing() {
  return observation.thread == gettid();
}

// Until `ready` says so. A runner that never lets its child reach the state
// awaited gets ten seconds, then the test sees what it does with them.
void hold(id_t child) {
  int saved = errno;
  int64_t giveUp = realNow() + int64_t{10} * 1000000000;
  while (!ready(static_cast<pid_t>(child)) && realNow() < giveUp) {
    napOneMillisecond();
  }
  if (observing() && observation.jump == runner_waits::Jump::afterTheHold) {
    observation.jump = runner_waits::Jump::never;
    observation.frozen = true;
  }
  done = true;
  errno = saved;
}

bool take(Armed where) {
  Armed expected = where;
  return armed.compare_exchange_strong(expected, Armed::no);
}

int64_t jumpTarget() {
  return (observation.deadlineMicroseconds - observation.jumpLeftMicroseconds) * 1000;
}

// A wait as it is asked for: the clock, if frozen, runs on from here.
void recordAsked(bool nap, int64_t askedMicroseconds) {
  observation.waits.push_back(
      {nap, askedMicroseconds,
       observation.deadlineMicroseconds - observation.lastReadingMicroseconds, false, 0});
  observation.waitBeganNanoseconds = realNow();
  if (observation.frozen) {
    observation.frozen = false;
    observation.offsetNanoseconds = jumpTarget() - realNow();
  }
}

// How it ended. `ranOut`: a poll that ended with its time, or a nap.
void recordEnded(bool ranOut, bool processDescriptorWoke) {
  runner_waits::Wait& wait = observation.waits.back();
  wait.processDescriptorWoke = processDescriptorWoke;
  wait.tookMicroseconds = (realNow() - observation.waitBeganNanoseconds) / 1000;
  if (observation.jump == runner_waits::Jump::afterAWait && ranOut &&
      (!wait.nap || wait.askedMicroseconds >= 10000)) {
    observation.jump = runner_waits::Jump::never;
    observation.frozen = true;
  }
}

}  // namespace

extern "C" int __wrap_clock_gettime(clockid_t clock, timespec* reading) {
  int result = __real_clock_gettime(clock, reading);
  if (result != 0 || clock != CLOCK_MONOTONIC || !observing()) {
    return result;
  }
  int64_t now = nanoseconds(*reading);
  if (observation.deadlineMicroseconds < 0) {
    // The runner's own rule: whole milliseconds from its first reading.
    observation.deadlineMicroseconds =
        (now / 1000000 + observation.timeoutMilliseconds) * int64_t{1000};
  }
  now = observation.frozen ? jumpTarget() : now + observation.offsetNanoseconds;
  reading->tv_sec = static_cast<time_t>(now / 1000000000);
  reading->tv_nsec = static_cast<long>(now % 1000000000);
  observation.lastReadingMicroseconds = now / 1000;
  if (observation.end.deadlineSeen < 0 &&
      observation.lastReadingMicroseconds >= observation.deadlineMicroseconds) {
    observation.end.deadlineSeen = static_cast<int>(observation.waits.size());
  }
  return result;
}

// The child of the latest call: a hold must know it even when the runner
// never looks at it.
extern "C" pid_t __wrap_fork() {
  pid_t child = __real_fork();
  if (child > 0) {
    lastChild = static_cast<id_t>(child);
  }
  return child;
}

extern "C" int __wrap_kill(pid_t pid, int signal) {
  pid_t child = static_cast<pid_t>(lastChild);
  if (observing() && signal == SIGKILL && (pid == child || pid == -child) &&
      observation.end.killed < 0) {
    observation.end.killed = static_cast<int>(observation.waits.size());
  }
  return __real_kill(pid, signal);
}

extern "C" int __wrap_waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  int result = __real_waitid(type, id, info, options);
  if (result != 0 || !(options & WNOHANG)) {
    return result;
  }
  if (info->si_pid == 0 && take(Armed::afterExitCheck)) {
    hold(lastChild);
  } else if (info->si_pid != 0 && (options & WNOWAIT) && take(Armed::exitHiddenOnce)) {
    // The exit stays waitable (WNOWAIT): the next look finds it.
    memset(info, 0, sizeof(*info));
    done = true;
  }
  return result;
}

extern "C" int __wrap_nanosleep(const timespec* request, timespec* remaining) {
  ++sleepCount;
  bool observed = observing();
  if (observed) {
    recordAsked(true, nanoseconds(*request) / 1000);
  }
  int result = __real_nanosleep(request, remaining);
  if (observed) {
    recordEnded(true, false);
  }
  return result;
}

extern "C" int __wrap_poll(pollfd* entries, nfds_t count, int timeout) {
  ++sleepCount;
  bool observed = observing();
  if (observed) {
    recordAsked(false, int64_t{timeout} * 1000);
  }
  int result;
  if (take(Armed::inWait)) {
    hold(lastChild);
    for (nfds_t i = 0; i < count; ++i) {
      entries[i].revents = 0;
    }
    result = 0;
  } else {
    result = __real_poll(entries, count, timeout);
  }
  if (observed) {
    int saved = errno;
    recordEnded(result == 0, result > 0 && count >= 2 && (entries[1].revents & POLLIN) != 0);
    errno = saved;
  }
  return result;
}

namespace runner_waits {

void arm(Where where, Ready condition) {
  ready = std::move(condition);
  done = false;
  switch (where) {
    case Where::afterExitCheck:
      armed = Armed::afterExitCheck;
      break;
    case Where::inWait:
      armed = Armed::inWait;
      break;
    case Where::exitHiddenOnce:
      armed = Armed::exitHiddenOnce;
      break;
  }
}

bool disarm() {
  armed = Armed::no;
  return done;
}

bool childExited(pid_t child) {
  siginfo_t info{};
  return __real_waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == child;
}

int sleeps() {
  return sleepCount;
}

void observe(int timeoutMilliseconds, Jump jump, int64_t leftMicroseconds) {
  observation.waits.clear();
  observation.timeoutMilliseconds = timeoutMilliseconds;
  observation.jump = jump;
  observation.jumpLeftMicroseconds = leftMicroseconds;
  observation.frozen = false;
  observation.offsetNanoseconds = 0;
  observation.deadlineMicroseconds = -1;
  observation.lastReadingMicroseconds = 0;
  observation.end = End{};
  observation.thread = gettid();
}

std::vector<Wait> observed() {
  observation.thread = 0;
  return std::move(observation.waits);
}

End observedEnd() {
  return observation.end;
}

}  // namespace runner_waits
