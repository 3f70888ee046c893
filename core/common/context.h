// Context: cancellation with an optional deadline, shared by the stop token,
// sessions, plugin calls and HTTP requests.
//
// A Context is a cheap handle; copies refer to the same state. Children derived
// from a parent end when the parent ends. A context ends by Cancel() ("context
// canceled") or when its deadline passes ("context deadline exceeded").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vexaro::common {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

class Context {
 public:
  // A context that never ends unless cancelled.
  Context();

  static Context Background() { return Context(); }
  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }
  // Deadline given as wall-clock milliseconds since the Unix epoch. Any value
  // is sound: one already passed ends the context at once, one later than the
  // clock can express adds no deadline (the parent's still holds).
  Context WithDeadlineUnixMillis(int64_t ms) const;

  // Idempotent; ends this context and every child.
  void Cancel() const;
  bool Done() const;
  // "" while running, else "context canceled" or "context deadline exceeded".
  std::string Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks for d, or less when the context ends first. Returns true when the
  // context has ended.
  bool Sleep(Clock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Registers fn to run once, on the cancelling thread, when this context or
  // an ancestor is cancelled (at once if that has happened already). A passing
  // deadline never calls it: waiters that need it wait with Deadline(). The
  // registration ends with the returned handle.
  [[nodiscard]] std::shared_ptr<void> OnCancel(std::function<void()> fn) const;

  // Waits on cv (with lock held on entry) until pred() holds, the context
  // ends, or until. Returns pred().
  template <class Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 Clock::time_point until, Pred pred) const {
    // Registered without the caller's lock: the callback takes it, and runs
    // at once when the context has already been cancelled.
    lock.unlock();
    auto reg = OnCancel([&] {
      std::lock_guard g(*lock.mutex());
      cv.notify_all();
    });
    lock.lock();
    auto dl = Deadline();
    if (dl && *dl < until) until = *dl;
    bool ok = pred();
    while (!ok && !Done() && Clock::now() < until) {
      cv.wait_until(lock, until);
      ok = pred();
    }
    // Unregister without the caller's lock: a running callback takes it.
    lock.unlock();
    reg.reset();
    lock.lock();
    return ok;
  }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace vexaro::common
