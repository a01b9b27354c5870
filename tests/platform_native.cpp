// The C library this binary was built for, as it is.

#include "platform_model.h"

#if defined(__ANDROID__)
#include <stdlib.h>
#include <sys/system_properties.h>
#endif

namespace platform_model {

#if defined(__ANDROID__)
namespace {

int sdkLevel() {
  char value[PROP_VALUE_MAX] = {};
  __system_property_get("ro.build.version.sdk", value);
  return atoi(value);
}

}  // namespace
#endif

const Facts& current() {
#if defined(__ANDROID__)
  // 4.4 (level 19 and 20) still has the 32-bit sigprocmask.
  static const Facts facts = {"android", true, sdkLevel() < 21};
#else
  static const Facts facts = {"native", false, false};
#endif
  return facts;
}

}  // namespace platform_model
