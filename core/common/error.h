// Error values shared by every module.
//
// An Error carries one fixed English message. When it wraps a cause, the
// message reads "context: cause" and the cause's kind stays testable: a system
// error keeps its std::errc, and a distinguished error (made once with
// Error::Sentinel) keeps its identity through any number of wraps.
#pragma once

#include <expected>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <system_error>

namespace vexaro::common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A distinguished error that callers recognise with Is(sentinel).
  static Error Sentinel(std::string message) {
    Error e(std::move(message));
    e.identity_ = std::make_shared<int>(0);
    return e;
  }
  // A system error; the message is the platform's text for the code.
  static Error System(std::error_code code) {
    Error e(code.message());
    e.code_ = code;
    return e;
  }
  static Error Errno(int err) { return System(std::error_code(err, std::generic_category())); }
  static Error Errc(std::errc c) { return System(std::make_error_code(c)); }

  // "context: cause", keeping the cause's kind.
  static Error Wrap(std::string_view context, const Error& cause) {
    Error e(fmt::format("{}: {}", context, cause.message_));
    e.code_ = cause.code_;
    e.identity_ = cause.identity_;
    return e;
  }
  // A new message that still carries the cause's kind (a Go-style "%w" anywhere in the text).
  static Error WithCause(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.code_ = cause.code_;
    e.identity_ = cause.identity_;
    return e;
  }

  // The same error, recognisable by Is(sentinel) as well (in place of any
  // identity it had); message and system kind unchanged.
  Error Marked(const Error& sentinel) const {
    Error e = *this;
    e.identity_ = sentinel.identity_;
    return e;
  }

  const std::string& message() const { return message_; }
  std::error_code code() const { return code_; }
  bool Is(std::errc c) const { return code_ && code_ == std::make_error_code(c); }
  bool Is(const Error& sentinel) const {
    return identity_ != nullptr && identity_ == sentinel.identity_;
  }

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const int> identity_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> FailErrno(int err) { return std::unexpected(Error::Errno(err)); }

}  // namespace vexaro::common
