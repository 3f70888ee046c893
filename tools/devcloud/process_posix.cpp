/*
 * Returns the running process's identifier from the POSIX getpid call.
 */
#include <unistd.h>

#include "tools/devcloud/files.h"

namespace vexaro::devcloud {

int64_t ProcessID() { return getpid(); }

}  // namespace vexaro::devcloud
