// A folder of its own under the system's temporary folder for the targets
// that need real state files; removed when the process ends normally.
#pragma once

#include <filesystem>
#include <string>

#include "core/common/crypto.h"
#include "core/common/encoding.h"

namespace vexaro::fuzz {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix)
      : path_(std::filesystem::temp_directory_path() /
              (std::string(prefix) + "-" + common::HexEncode(common::RandomBytes(8)))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace vexaro::fuzz
