// A file that collects what a child process writes on one descriptor.
#pragma once

#include <string>

#include "core/common/error.h"

namespace vexaro::publish {

class Capture {
 public:
  // Creates the file (mode 0600, replacing none). Errors: "open %s: %w".
  static common::Result<Capture> Create(const std::string& path);
  Capture(Capture&& other) noexcept;
  Capture& operator=(Capture&&) = delete;
  ~Capture();

  // The descriptor to hand to the child; close-on-exec here.
  int fd() const { return fd_; }
  // Everything written so far. Errors: "read %s: %w".
  common::Result<std::string> Read() const;

 private:
  Capture(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace vexaro::publish
