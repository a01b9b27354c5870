// Android 10 and later: every new mask that sigprocmask sets (SIG_SETMASK,
// SIG_BLOCK) gets signal 32 added and the library's other signals, 33 to 41,
// removed, and SIG_UNBLOCK cannot unblock any of them: signal 32 stays
// blocked in every program and across exec (libc/bionic/sigprocmask.cpp and
// libc/private/sigrtmin.h at android-10.0.0_r1). Linked with
// --wrap=sigprocmask.

#include <errno.h>

#include "../platform_model.h"
#include "kernel_mask.h"

namespace platform_model {

const Facts& current() {
  static const Facts facts = {"android10-sigprocmask", true, false};
  return facts;
}

}  // namespace platform_model

using platform_model::kernelMask;

extern "C" int __wrap_sigprocmask(int how, const sigset_t* set, sigset_t* old) {
  constexpr uint64_t held = platform_model::signalBit(32);
  constexpr uint64_t library = platform_model::signalRange(33, 41);
  uint64_t current = 0;
  if (kernelMask(nullptr, &current) != 0) {
    return -1;
  }
  if (old != nullptr) {
    platform_model::toSigset(current, old);
  }
  if (set == nullptr) {
    return 0;
  }
  uint64_t asked = platform_model::kernelBits(*set) & ~(held | library);
  uint64_t next;
  switch (how) {
    case SIG_BLOCK:
      next = current | asked | held;
      break;
    case SIG_UNBLOCK:
      next = current & ~asked;
      break;
    case SIG_SETMASK:
      next = asked | held;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  return kernelMask(&next, nullptr);
}
