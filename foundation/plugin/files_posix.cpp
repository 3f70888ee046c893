#include "foundation/plugin/files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace vexaro::plugin {

namespace {

common::Error wrapErrno(std::string_view what, const std::string& path, int err) {
  return common::Error::Wrap(fmt::format("{} {}", what, path), common::Error::Errno(err));
}

}  // namespace

common::Result<> MakeFolder(const std::string& path) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(wrapErrno("mkdir", path, ENOTDIR));
  }
  auto slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MakeFolder(path.substr(0, slash)); !r) return r;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(wrapErrno("mkdir", path, errno));
  return {};
}

void AdviseHugePages(char* data, size_t size) {
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  if (size < 4 * kHuge) return;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

common::Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(wrapErrno("open", path, errno));
  std::string out;
  // The file's size (bounded by limit) is a hint that spares the copies of a
  // growing buffer; the reads below decide what is really there.
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
    out.reserve(std::min(static_cast<size_t>(st.st_size) + 1, limit));
    AdviseHugePages(out.data(), out.capacity());
  }
  while (out.size() < limit) {
    if (out.size() == out.capacity()) out.reserve(std::min(std::max<size_t>(out.capacity() * 2, 65536), limit));
    size_t old = out.size();
    size_t want = std::min(out.capacity(), limit) - old;
    ssize_t n = 0;
    out.resize_and_overwrite(old + want, [&](char* p, size_t) {
      n = ::read(fd, p + old, want);
      return old + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(wrapErrno("read", path, err));
    }
    if (n == 0) break;
  }
  ::close(fd);
  return out;
}

common::Result<uint64_t> HashFileLimited(const std::string& path, uint64_t limit, common::Sha256Stream& hash) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(wrapErrno("open", path, errno));
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  while (total < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - total));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(wrapErrno("read", path, err));
    }
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return total;
}

}  // namespace vexaro::plugin
