#include "core/modules/configfile/configfile.h"

#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "core/common/files.h"
#include "core/modules/configfile/fileops.h"

namespace vexaro::configfile {

using common::Error;
using common::Result;

namespace {

// The path lock table. Keys are the callers' exact path texts; entries are
// never removed, so a returned reference stays valid. Allocated once and never
// destroyed, so a write during process exit still finds its lock.
std::mutex& pathLock(const std::string& path) {
  struct Table {
    std::mutex mu;
    std::unordered_map<std::string, std::mutex> locks;
  };
  static Table& table = *new Table;
  std::lock_guard hold(table.mu);
  return table.locks[path];
}

// The folder part of path, lexically cleaned ("." for a bare name).
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = std::filesystem::path(path.substr(0, slash + 1)).lexically_normal().string();
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  return dir.empty() ? "." : dir;
}

// The last element of path, trailing slashes ignored.
std::string fileNameOf(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return path.empty() ? "." : "/";
  size_t start = path.rfind('/', end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  return path.substr(start, end - start);
}

std::unexpected<Error> wrap(std::string_view what, const std::string& path, const Error& cause) {
  return common::Fail(Error::Wrap(fmt::format("{} {}", what, path), cause));
}

const Error& replacedMark() {
  static const Error mark = Error::Sentinel("destination replaced");
  return mark;
}

}  // namespace

bool Replaced(const Error& err) { return err.Is(replacedMark()); }

Result<> Write(const std::string& path, std::string_view data, mode_t mode) {
  return Write(path, data, mode, Flush::FileAndFolder);
}

Result<> Write(const std::string& path, std::string_view data, mode_t mode, Flush flush) {
  std::lock_guard hold(pathLock(path));

  const std::string dir = folderOf(path);
  if (auto r = common::MakeFolders(dir, 0755); !r) return wrap("create", dir, r.error());

  auto temp = createTemp(dir, "." + fileNameOf(path) + ".");
  if (!temp) return wrap("create a temporary file in", dir, temp.error());

  auto discard = [&](std::string_view what, const std::string& where, const Error& cause) {
    removeFile(temp->path);
    return wrap(what, where, cause);
  };
  if (auto r = writeAll(temp->fd, data); !r) {
    closeFile(temp->fd);
    return discard("write", temp->path, r.error());
  }
  if (auto r = syncFile(temp->fd); !r) {
    closeFile(temp->fd);
    return discard("flush", temp->path, r.error());
  }
  if (auto r = closeFile(temp->fd); !r) return discard("close", temp->path, r.error());
  if (auto r = changeMode(temp->path, mode); !r) return discard("chmod", temp->path, r.error());
  if (auto r = replaceFile(temp->path, path); !r) return discard("rename onto", path, r.error());

  // The new content is in place; without this the rename itself could be lost in a crash.
  if (flush == Flush::FileAndFolder) {
    if (auto r = syncFolder(dir); !r) {
      // Unlike every failure above, this one comes after the destination changed.
      return common::Fail(Error::Wrap("flush " + dir, r.error()).Marked(replacedMark()));
    }
  }
  return {};
}

}  // namespace vexaro::configfile
