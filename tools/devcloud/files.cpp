/*
 * Writes and reads whole files for the control centre. WriteFile writes the data to a randomly
 * named sibling temporary file, sets it to owner-only read/write and renames it over the target,
 * so readers see either the old file or the complete new one. It removes the temporary file on
 * every failure after it was created. ReadFile returns the entire contents as bytes, and turns
 * open and read failures into errors that carry errno.
 */
#include "tools/devcloud/files.h"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "core/common/encoding.h"
#include "core/common/crypto.h"

namespace vexaro::devcloud {

namespace fs = std::filesystem;

common::Result<> WriteFile(const fs::path& path, const std::string& data) {
  fs::path tmp = path;
  // Four random bytes become eight hex characters, so "state.json" becomes e.g. "state.json.<8
  // hex>.tmp" in the same directory, which keeps the later rename inside one filesystem.
  tmp += "." + common::HexEncode(common::RandomBytes(4)) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return common::Fail(common::Error::Wrap("create " + tmp.string(), common::Error::Errno(errno)));
    out.write(data.data(), std::streamsize(data.size()));
    out.flush();
    // flush is checked here, while the stream is still open; otherwise a short write could be
    // reported only silently in the destructor.
    if (!out) {
      int err = errno;
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return common::Fail(common::Error::Wrap("write " + tmp.string(), common::Error::Errno(err)));
    }
  }
  std::error_code ec;
  // The mode is set before the rename so the target path never appears with the process's default
  // permissions; the rename is skipped if this fails.
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (!ec) fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return common::Fail(common::Error::Wrap("write " + path.string(), common::Error::System(ec)));
  }
  return {};
}

common::Result<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail(common::Error::Wrap("open " + path.string(), common::Error::Errno(errno)));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() means a read error; eof and fail are expected once the iterator reaches the end.
  if (in.bad()) return common::Fail(common::Error::Wrap("read " + path.string(), common::Error::Errno(errno)));
  return data;
}

}  // namespace vexaro::devcloud
