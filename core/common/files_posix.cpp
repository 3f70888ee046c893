/*
 * Implements the folder, file-reading and huge-page steps on POSIX calls. MakeFolders checks the
 * path with stat, recurses through parentOf so folders are created from the top down, and treats
 * an existing folder as success. ReadFile opens through an OpenFile guard, sizes its buffer from
 * fstat, may pass that buffer to AdviseHugePages, then reads until end of file or the limit. Every
 * failure goes through failAt, so all messages share one shape.
 */
#include "core/common/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexaro::common {

namespace {

// Joins step and path into the message prefix, e.g. "mkdir /x/plain", and wraps errno so Is() can
// still match the code.
std::unexpected<Error> failAt(std::string_view step, const std::string& path, int err) {
  return Fail(Error::Wrap(std::string(step) + " " + path, Error::Errno(err)));
}

bool isFolder(const std::string& path) {
  struct stat st {};
  // lstat, so a symbolic link to a folder does not count as a folder here.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder above path, or "" when path has none to make.
std::string parentOf(const std::string& path) {
  // Traced on "/a//b/": the trailing slash is dropped (end=5), start backs up to the 'b' (4), then
  // past the doubled slash (3), giving "/a". "/a" and "a" give "", which ends the recursion.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start <= 1) return "";
  while (start > 1 && path[start - 2] == '/') --start;
  return path.substr(0, start - 1);
}

// Closes the descriptor on every return path of ReadFile; the -1 from a failed open is not closed.
struct OpenFile {
  int fd;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<> MakeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return failAt("mkdir", path, ENOTDIR);
  }
  // Parents are made first, so a failing ancestor's error names that ancestor rather than path.
  if (std::string parent = parentOf(path); !parent.empty()) {
    if (auto r = MakeFolders(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another caller may have made the folder between stat and mkdir; finding it there now counts
    // as success.
    if (isFolder(path)) return {};
    return failAt("mkdir", path, err);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  OpenFile f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return failAt("open", path, errno);
  std::string out;
  // The file's size (bounded by limit) is a hint that spares the copies of a
  // growing buffer; the reads below decide what is really there.
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
    // One byte past the size lets the read that meets end of file run without growing: a 10-byte
    // file gets capacity 11, the first read takes 10, the next asks for 1 and gets 0.
    out.reserve(std::min(static_cast<size_t>(st.st_size) + 1, limit));
    AdviseHugePages(out.data(), out.capacity());
  }
  while (out.size() < limit) {
    // Growth doubles, to at least 64 KiB and never past limit; a file reporting size 0 starts at
    // capacity 1, then reads in pieces of 64 KiB or more.
    if (out.size() == out.capacity()) out.reserve(std::min(std::max<size_t>(out.capacity() * 2, 65536), limit));
    size_t old = out.size();
    size_t want = std::min(out.capacity(), limit) - old;
    ssize_t got = 0;
    int err = 0;
    // On a failed read the callback returns old, so the string keeps only what earlier reads
    // delivered.
    out.resize_and_overwrite(old + want, [&](char* p, size_t) {
      do got = ::read(f.fd, p + old, want);
      while (got < 0 && errno == EINTR);
      if (got < 0) err = errno;
      return old + static_cast<size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0) return failAt("read", path, err);
    if (got == 0) break;
  }
  return out;
}

void AdviseHugePages(char* data, size_t size) {
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  // Below 8 MiB nothing is advised. For data at 0x1000 and size 10 MiB, begin rounds up to
  // 0x200000 and end down to 0xA00000, advising the 8 MiB between them.
  if (size < 4 * kHuge) return;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace vexaro::common
