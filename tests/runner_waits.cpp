#include "runner_waits.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>

namespace {

enum class Armed { no, afterExitCheck, inWait, exitHiddenOnce };

std::atomic<Armed> armed{Armed::no};
std::atomic<bool> done{false};
std::atomic<id_t> lastChild{0};
std::atomic<int> sleepCount{0};
int64_t until = 0;

}  // namespace

extern "C" int __real_waitid(idtype_t type, id_t id, siginfo_t* info, int options);
extern "C" int __real_poll(pollfd* entries, nfds_t count, int timeout);
extern "C" int __real_nanosleep(const timespec* request, timespec* remaining);

namespace {

// Until the child has exited (seen without reaping it) and `until` has passed.
void hold(id_t child) {
  siginfo_t info{};
  while (__real_waitid(P_PID, child, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t left = until - (int64_t{now.tv_sec} * 1000000000 + now.tv_nsec);
    if (left <= 0) {
      break;
    }
    timespec pause{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    __real_nanosleep(&pause, nullptr);
  }
  done = true;
}

bool take(Armed where) {
  Armed expected = where;
  return armed.compare_exchange_strong(expected, Armed::no);
}

}  // namespace

extern "C" int __wrap_waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  int result = __real_waitid(type, id, info, options);
  if (type == P_PID) {
    lastChild = id;
  }
  if (result != 0 || !(options & WNOHANG)) {
    return result;
  }
  if (info->si_pid == 0 && take(Armed::afterExitCheck)) {
    int saved = errno;
    hold(id);
    errno = saved;
  } else if (info->si_pid != 0 && (options & WNOWAIT) && take(Armed::exitHiddenOnce)) {
    // The exit stays waitable (WNOWAIT): the next look finds it.
    memset(info, 0, sizeof(*info));
    done = true;
  }
  return result;
}

extern "C" int __wrap_nanosleep(const timespec* request, timespec* remaining) {
  ++sleepCount;
  return __real_nanosleep(request, remaining);
}

extern "C" int __wrap_poll(pollfd* entries, nfds_t count, int timeout) {
  ++sleepCount;
  if (take(Armed::inWait)) {
    hold(lastChild);
    for (nfds_t i = 0; i < count; ++i) {
      entries[i].revents = 0;
    }
    return 0;
  }
  return __real_poll(entries, count, timeout);
}

namespace runner_waits {

void arm(Where where, int64_t untilNanoseconds) {
  until = untilNanoseconds;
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

int sleeps() {
  return sleepCount;
}

}  // namespace runner_waits
