// Linux form of the platform name: the kernel's own name for itself.
#include "foundation/console/platform.h"

#include <sys/utsname.h>

namespace vexaro::console {

std::string PlatformName() {
  struct utsname u;
  if (uname(&u) != 0 || u.sysname[0] == '\0') return "Linux";  // the only system this form is built for
  return u.sysname;
}

}  // namespace vexaro::console
