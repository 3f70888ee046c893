/*
 * Implements Capture with POSIX calls. Create opens a new file exclusively, the object owns the
 * descriptor until its destructor closes it, and Read copies the whole file from offset 0 with
 * pread.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tools/publish/capture.h"

namespace vexaro::publish {

namespace {

common::Error systemError(const char* op, const std::string& path, int err) {
  return common::Error::Wrap(std::string(op) + " " + path, common::Error::Errno(err));
}

}  // namespace

common::Result<Capture> Capture::Create(const std::string& path) {
  // O_EXCL makes Create fail if the path already exists.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  return Capture(fd, path);
}

// The moved-from object gets -1, so its destructor closes nothing.
Capture::Capture(Capture&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

Capture::~Capture() {
  if (fd_ >= 0) ::close(fd_);
}

common::Result<std::string> Capture::Read() const {
  std::string out;
  char buf[65536];
  // pread at an explicit offset leaves the descriptor's file position unchanged. EINTR retries the
  // same offset, and a zero-length read ends the loop with everything gathered.
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(systemError("read", path_, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace vexaro::publish
