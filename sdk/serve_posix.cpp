// Serving requests on descriptors.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal.h"
#include "vexaro/plugin.h"

namespace vexaro::sdk {

namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Points fd at /dev/null opened with flags; false when that fails.
bool toDevNull(int fd, int flags) {
  int null = ::open("/dev/null", flags | O_CLOEXEC);
  if (null < 0) return false;
  bool ok = ::dup2(null, fd) >= 0;
  ::close(null);
  return ok;
}

}  // namespace

int Plugin::Serve(int in, int out) {
  std::string line;
  bool tooLong = false;  // the current line passed the limit; its rest is skipped
  auto finish = [&] {
    if (!tooLong && !line.empty() && line.back() == '\r') line.pop_back();
    std::string reply = tooLong || line.size() > kMaxRequestLine
                            ? detail::ErrorLine("", kRequestTooLarge,
                                        "request line longer than " + std::to_string(kMaxRequestLine) + " bytes")
                            : Answer(line);
    // What a handler printed goes out now, in its place beside the replies.
    std::fflush(stdout);
    line.clear();
    tooLong = false;
    return writeAll(out, reply + "\n");
  };

  std::string buf(65536, '\0');
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (true) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // One byte over the limit may still be the carriage return of CR LF.
      if (!tooLong && line.size() + part.size() > kMaxRequestLine + 1) {
        tooLong = true;
        std::string().swap(line);
      }
      if (!tooLong) line.append(part);
      if (nl == std::string_view::npos) break;
      if (!finish()) return 1;
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without line feed is a request too.
  if ((!line.empty() || tooLong) && !finish()) return 1;
  return 0;
}

int Plugin::Serve() {
  // Replies go out on a private copy of descriptor 1; descriptor 1 itself
  // points at standard error and descriptor 0 at /dev/null while serving, so
  // neither stray prints nor child processes touch the protocol.
  int replies = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  int requests = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (replies < 0 || requests < 0) {
    if (replies >= 0) ::close(replies);
    if (requests >= 0) ::close(requests);
    return 1;
  }
  // Not flushed first: what is still buffered goes to standard error too.
  if (::dup2(2, 1) < 0 && !toDevNull(1, O_WRONLY)) {
    ::close(replies);
    ::close(requests);
    return 1;
  }
  (void)toDevNull(0, O_RDONLY);

  int status = Serve(requests, replies);

  std::fflush(stdout);
  ::dup2(requests, 0);
  ::dup2(replies, 1);
  ::close(requests);
  ::close(replies);
  return status;
}

}  // namespace vexaro::sdk
