// Android 5.0 and 5.1: dup2 is dup3(old, new, 0) underneath, which refuses
// equal descriptors with EINVAL instead of returning the descriptor
// (libc/bionic/dup2.cpp at android-5.0.0_r1; 4.4 called the kernel's dup2,
// and from android-6.0.0_r1 the library handles the equal case itself).
// Linked with --wrap=dup2.

#include <errno.h>
#include <unistd.h>

#include "../platform_model.h"

namespace platform_model {

const Facts& current() {
  static const Facts facts = {"android5-dup2", false, false};
  return facts;
}

}  // namespace platform_model

extern "C" int __real_dup2(int fd, int target);

extern "C" int __wrap_dup2(int fd, int target) {
  if (fd == target) {
    errno = EINVAL;
    return -1;
  }
  return __real_dup2(fd, target);
}
