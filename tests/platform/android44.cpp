// Android 4.4's C library where it differs for this code. Linked with
// --wrap=sigprocmask --wrap=usleep.
//
// sigprocmask is the old system call on a 32-bit set (libc/SYSCALLS.TXT at
// android-4.4_r1): every change reaches signals 1 to 32 only, and real-time
// signals keep the state they had. usleep restarts nanosleep after every
// signal and sleeps its whole time (libc/bionic/usleep.c at android-4.4_r1).

#include <errno.h>
#include <time.h>

#include "../platform_model.h"
#include "kernel_mask.h"

namespace platform_model {

const Facts& current() {
  static const Facts facts = {"android44", false, true};
  return facts;
}

}  // namespace platform_model

using platform_model::kernelBits;
using platform_model::kernelMask;

extern "C" int __wrap_sigprocmask(int how, const sigset_t* set, sigset_t* old) {
  constexpr uint64_t reach = platform_model::signalRange(1, 32);
  uint64_t current = 0;
  if (kernelMask(nullptr, &current) != 0) {
    return -1;
  }
  if (old != nullptr) {
    platform_model::toSigset(current & reach, old);
  }
  if (set == nullptr) {
    return 0;
  }
  uint64_t asked = kernelBits(*set) & reach;
  uint64_t next;
  switch (how) {
    case SIG_BLOCK:
      next = current | asked;
      break;
    case SIG_UNBLOCK:
      next = current & ~asked;
      break;
    case SIG_SETMASK:
      next = (current & ~reach) | asked;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  return kernelMask(&next, nullptr);
}

extern "C" int __wrap_usleep(useconds_t microseconds) {
  timespec left{static_cast<time_t>(microseconds / 1000000),
                static_cast<long>(microseconds % 1000000) * 1000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return 0;
}
