#pragma once

// The runner's pure steps, exposed for its unit tests and fuzz targets only.
// Callers use package_manager.h.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <string>

namespace business_uid_holder {
namespace internal {

// A deadline long enough for the slowest legitimate install on an old device.
constexpr int defaultTimeoutMilliseconds = 60000;
// Below this a test override would be shorter than a fork and exec on a slow
// device; the upper bound keeps tests from stretching the production deadline.
constexpr int minimumTimeoutMilliseconds = 20;
constexpr int maximumTimeoutMilliseconds = defaultTimeoutMilliseconds;

// Enough for the package manager's one-line verdict and a short error text;
// anything longer is noise we must still drain but need not keep.
constexpr size_t outputLimit = 2048;

constexpr char timeoutMarker[] = "\n[package manager timeout]";
constexpr size_t timeoutMarkerSize = sizeof(timeoutMarker) - 1;

// The value of TALVERN_TEST_PM_TIMEOUT_MS as the deadline in milliseconds;
// null, malformed or out-of-range text gives the default.
int parseTimeoutMilliseconds(const char* value);

// A clock reading in milliseconds, computed in 64 bits: on 32-bit targets
// both time_t and long overflow after about 25 days of uptime in milliseconds.
int64_t toMilliseconds(const timespec& reading);

// Appends what still fits under outputLimit and drops the rest.
void appendCapped(std::string* collected, const char* data, size_t size);

// What the caller sees: the timeout marker (when timedOut), control bytes
// other than tab, line feed and carriage return blanked, trailing white space
// stripped. Never longer than outputLimit when collected is within it.
std::string shapeOutput(std::string collected, bool timedOut);

// A close-on-exec descriptor that polls readable when `pid` has exited, or -1
// with errno set: always where this build may not make the call (Android
// before platform 31), on kernels before 5.3, and while tests have turned
// process descriptors off.
int openProcessDescriptor(pid_t pid);

// Off, calls watch the child's exit in poll slices and naps only, as they do
// wherever openProcessDescriptor fails; tests use it to keep that path tested.
void useProcessDescriptorsForTest(bool enabled);

}  // namespace internal
}  // namespace business_uid_holder
