// The C library this binary was built for, as it is.

#include "platform_model.h"

#if defined(__ANDROID__)
#include <stdlib.h>
#include <sys/system_properties.h>

#include <fstream>
#include <string>
#endif

namespace platform_model {

#if defined(__ANDROID__)
namespace {

// A system without a property service (a bare system image under an
// emulated kernel) reads every property as empty; its build.prop still says.
int sdkLevel() {
  char value[PROP_VALUE_MAX] = {};
  if (__system_property_get("ro.build.version.sdk", value) > 0) {
    return atoi(value);
  }
  constexpr char key[] = "ro.build.version.sdk=";
  std::ifstream properties("/system/build.prop");
  for (std::string line; std::getline(properties, line);) {
    if (line.rfind(key, 0) == 0) {
      return atoi(line.c_str() + sizeof(key) - 1);
    }
  }
  return 0;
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
