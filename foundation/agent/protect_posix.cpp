// Linux form of the state directory's protection: the directory must be a
// real directory (not a symbolic link) owned by the effective user, and only
// that user keeps any access to it.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/agent/agent.h"
#include "foundation/agent/agent_impl.h"

namespace vexaro::agent {

namespace {

common::Error protectError(std::string_view reason, const std::string& directory) {
  return common::Error(fmt::format("protect agent state: {} ({})", reason, directory));
}

common::Error protectErrno(int err, const std::string& directory) {
  return common::Error::WithCause(fmt::format("protect agent state: {} ({})", std::strerror(err), directory),
                                  common::Error::Errno(err));
}

}  // namespace

common::Result<> protectDirectory(const std::string& directory) {
  struct stat before {};
  if (::lstat(directory.c_str(), &before) != 0) return common::Fail(protectErrno(errno, directory));
  if (!S_ISDIR(before.st_mode)) return common::Fail(protectError("not a directory", directory));
  if (before.st_uid != ::geteuid()) return common::Fail(protectError("not owned by the current user", directory));

  // Change the mode through a descriptor of the very directory checked above,
  // so that a swap for a link in between cannot redirect it.
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return common::Fail(protectErrno(errno, directory));
  struct stat opened {};
  common::Result<> result;
  if (::fstat(fd, &opened) != 0) {
    result = common::Fail(protectErrno(errno, directory));
  } else if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino || opened.st_uid != ::geteuid()) {
    result = common::Fail(protectError("directory changed while it was checked", directory));
  } else if (::fchmod(fd, 0700) != 0) {
    result = common::Fail(protectErrno(errno, directory));
  }
  ::close(fd);
  return result;
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace vexaro::agent
