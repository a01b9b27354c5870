// Linked with --wrap=clock_gettime: moves every CLOCK_MONOTONIC reading of the
// program forward, as on a device that has been up for weeks. Past 2^31
// milliseconds any 32-bit millisecond arithmetic overflows.

#include <time.h>

extern "C" int __real_clock_gettime(clockid_t clock, timespec* reading);

extern "C" int __wrap_clock_gettime(clockid_t clock, timespec* reading) {
  int result = __real_clock_gettime(clock, reading);
  if (result == 0 && clock == CLOCK_MONOTONIC) {
    reading->tv_sec += CLOCK_OFFSET_SECONDS;
  }
  return result;
}
