// Android 11 and later: every dynamically linked program sets signal 38 to
// ignored during its own start-up, before main (libc/bionic/
// android_profiling_dynamic.cpp and libc_init_dynamic.cpp at
// android-11.0.0_r1). A constructor does the same here; no call is wrapped.

#include <signal.h>

#include "../platform_model.h"

namespace platform_model {

const Facts& current() {
  static const Facts facts = {"android11-start", true, false};
  return facts;
}

}  // namespace platform_model

namespace {

__attribute__((constructor)) void ignoreProfilingSignal() {
  signal(38, SIG_IGN);
}

}  // namespace
