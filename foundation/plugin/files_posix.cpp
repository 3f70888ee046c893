/*
 * Implements the plugin host's file calls on POSIX: removing a plugin folder that may hold folders
 * without write or search permission, opening a file read-only, and hashing a bounded prefix of a
 * file. Each error these functions return is built by wrapErrno as the verb and path wrapped
 * around the errno error. RemoveFolder opens the folder with O_NOFOLLOW and hands the descriptor
 * to emptyFolder, which recurses through openat and unlinkat, so each step works relative to an
 * open folder and not to a path string. HashFileLimited reads through readSome in 1 MiB pieces,
 * and OpenFile closes its descriptor on every return.
 */
#include "foundation/plugin/files.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <string_view>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace vexaro::plugin {

namespace {

// Callers pass errno as an argument, read before any other call can change it.
common::Error wrapErrno(std::string_view what, const std::string& path, int err) {
  return common::Error::Wrap(fmt::format("{} {}", what, path), common::Error::Errno(err));
}

}  // namespace

namespace {

// Empties the folder open as fd; the first failure's errno, or 0.
int emptyFolder(int fd) {
  DIR* dir = ::fdopendir(fd);
  // On success fdopendir owns fd and closedir closes it; on failure fd is still this function's to
  // close.
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return err;
  }
  int first = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Flag 0 removes anything but a folder, a symbolic link included, as a link. ENOENT means the
    // entry is already gone, which counts as removed.
    if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0 || errno == ENOENT) continue;
    // EISDIR or EPERM is taken as a folder. Any other error is kept if it is the first, and the
    // loop goes on, so as much as possible is removed. An EPERM on a non-folder fails at the
    // openat below with ENOTDIR, and that error is kept.
    if (errno != EISDIR && errno != EPERM) {
      if (first == 0) first = errno;
      continue;
    }
    // A failure here shows in the opening or the removal below.
    if (::fchmodat(::dirfd(dir), e->d_name, 0700, 0) != 0) errno = 0;
    // O_NOFOLLOW and O_DIRECTORY make the open fail if the entry is now a link or not a folder,
    // rather than descend elsewhere.
    int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The nested call closes sub through its own closedir. Recursion depth equals the nesting
    // depth of the folders.
    int err = sub < 0 ? errno : emptyFolder(sub);
    // A subfolder is removed only once it was emptied without error.
    if (err == 0 && ::unlinkat(::dirfd(dir), e->d_name, AT_REMOVEDIR) != 0) err = errno;
    if (err != 0 && first == 0) first = err;
  }
  ::closedir(dir);
  // The first error wins; later entries were still tried.
  return first;
}

}  // namespace

// Opens the folder up with chmod 0700 first, ignoring the result, so that a folder without read or
// search permission can be opened. A failed chmod shows at the open.
common::Result<> RemoveFolder(const std::string& path) {
  ::chmod(path.c_str(), 0700);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing folder counts as removed.
    if (errno == ENOENT) return {};
    return std::unexpected(wrapErrno("remove", path, errno));
  }
  int err = emptyFolder(fd);
  // With the contents gone, the folder itself goes by path.
  if (err == 0 && ::rmdir(path.c_str()) != 0) err = errno;
  if (err != 0) return std::unexpected(wrapErrno("remove", path, err));
  return {};
}

// The caller owns the descriptor and closes it with CloseFile.
common::Result<int> OpenReadOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(wrapErrno("open", path, errno));
  return fd;
}

void CloseFile(int fd) { ::close(fd); }

namespace {

// A file descriptor closed on every way out.
struct OpenFile {
  // -1 when the open failed; nothing is closed then.
  int fd;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// One read(2), retried when interrupted; 0 at the end of the file.
common::Result<size_t> readSome(int fd, char* buf, size_t n, const std::string& path) {
  while (true) {
    // A short read is returned as it is; HashFileLimited loops until the limit or the end.
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return std::unexpected(wrapErrno("read", path, errno));
  }
}

}  // namespace

common::Result<uint64_t> HashFileLimited(const std::string& path, uint64_t limit, common::Sha256Stream& hash) {
  OpenFile f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(wrapErrno("open", path, errno));
  // 1 MiB on the heap.
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  while (total < limit) {
    // Never asks past limit. With limit 2.5 MiB the reads ask for 1 MiB, 1 MiB, then 0.5 MiB. With
    // limit 0 the loop never runs and 0 is returned.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - total));
    auto got = readSome(f.fd, buf.data(), want, path);
    if (!got) return std::unexpected(got.error());
    // A file shorter than limit ends early: 300 bytes with limit 1000 returns 300.
    if (*got == 0) break;
    hash.Update(std::string_view(buf.data(), *got));
    total += *got;
  }
  return total;
}

}  // namespace vexaro::plugin
