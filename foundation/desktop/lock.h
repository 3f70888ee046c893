// The single-instance lock of a state directory and its endpoint file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace vexaro::desktop {

// "already running": another instance holds the lock (recognised by identity).
const common::Error& AlreadyRunning();

// What the endpoint file holds: where the running instance answers.
struct Endpoint {
  std::string URL;
  std::string Token;
};

// Reads the endpoint file's text; nothing when it is not such a document.
std::optional<Endpoint> parseEndpoint(std::string_view data);

class Lock {
 public:
  Lock(Lock&&) noexcept;
  Lock& operator=(Lock&&) noexcept;
  ~Lock();  // releases like Close()

  // Writes the endpoint file {"url":...,"token":...}.
  common::Result<> Publish(std::string_view url, std::string_view token);
  // Removes the endpoint file and releases the lock; idempotent.
  void Close();

 private:
  friend common::Result<Lock> Acquire(const std::string& stateDir, std::string_view role);
  Lock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;  // endpoint file
};

// Takes the lock; when another instance holds it, asks that instance to show
// its window (at most 3 s) and fails with AlreadyRunning().
common::Result<Lock> Acquire(const std::string& stateDir, std::string_view role);

// "Vexaro-" followed by 32 lower-case hex digits, derived from the cleaned,
// lower-cased state directory and the role.
std::string MutexName(std::string_view stateDir, std::string_view role);

}  // namespace vexaro::desktop
