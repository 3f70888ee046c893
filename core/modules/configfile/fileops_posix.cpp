/*
 * Wraps the POSIX calls behind replacing a file on disk. Each one reports failure as a Result
 * built from errno. The calls are: exclusive creation of a randomly named temporary file, a write
 * loop that survives partial writes, an fsync that retries after signals, close, chmod, rename, an
 * unlink that returns no result, and an fsync of a folder. The functions share no state, and the
 * descriptor that createTemp returns stays with the caller.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/common/crypto.h"
#include "core/common/encoding.h"
#include "core/modules/configfile/fileops.h"

namespace vexaro::configfile {

using common::FailErrno;
using common::Result;

Result<TempFile> createTemp(const std::string& dir, std::string_view prefix) {
  std::string base = dir.ends_with('/') ? dir : dir + "/";
  base += prefix;
  // 64 random bits: a taken name is practically impossible, a few retries are plenty.
  int err = EEXIST;
  // Only EEXIST leads to another name. Success returns at once, any other error ends the loop, and
  // after 100 taken names the last EEXIST is returned.
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    std::string path = base + common::HexEncode(common::RandomBytes(8));
    // O_EXCL makes an existing name fail instead of opening that file, and 0600 limits the new
    // file to its owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, std::move(path)};
    err = errno;
  }
  return FailErrno(err);
}

Result<> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno);
    }
    // A write of zero bytes would otherwise loop forever, so it is reported as EIO.
    if (n == 0) return FailErrno(EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<> syncFile(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return FailErrno(errno);
  }
  return {};
}

Result<> closeFile(int fd) {
  if (::close(fd) != 0) return FailErrno(errno);
  return {};
}

Result<> changeMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return FailErrno(errno);
  return {};
}

Result<> replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return FailErrno(errno);
  return {};
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

Result<> syncFolder(const std::string& dir) {
  // Flushing the folder's own descriptor records changes to its entries, such as a rename. The
  // result of close is not reported.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailErrno(errno);
  auto synced = syncFile(fd);
  ::close(fd);
  return synced;
}

}  // namespace vexaro::configfile
