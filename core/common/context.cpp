#include "core/common/context.h"

#include <list>
#include <vector>

namespace vexaro::common {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::string reason;  // guarded by mu; empty while running
  std::optional<Clock::time_point> deadline;  // own deadline, already min'd with the parent's
  std::shared_ptr<State> parent;
  std::list<std::weak_ptr<State>> children;  // guarded by mu
  // This state's entry in parent->children, while the parent runs.
  std::list<std::weak_ptr<State>>::iterator entry;
  bool listed = false;
  std::mutex cbmu;  // serialises callbacks with their unregistration
  std::list<std::function<void()>*> callbacks;  // guarded by cbmu
  bool callbacksRan = false;  // guarded by cbmu

  // Ends the state and its children. Callbacks run only for a cancellation:
  // a deadline is noticed lazily by whichever thread asks, which may hold a
  // lock that a callback takes.
  void End(const std::string& why, bool runCallbacks) {
    std::vector<std::shared_ptr<State>> kids;
    {
      std::lock_guard g(mu);
      if (!reason.empty()) return;
      reason = why;
      for (auto& w : children)
        if (auto k = w.lock()) kids.push_back(std::move(k));
      children.clear();
    }
    cv.notify_all();
    if (runCallbacks) {
      std::lock_guard g(cbmu);
      callbacksRan = true;
      for (auto* f : callbacks) (*f)();
      callbacks.clear();
    }
    for (auto& k : kids) k->End(why, runCallbacks);
  }

  // A child leaves its parent's list itself, so that a long-lived parent
  // neither grows with every derived context nor scans for the dead ones.
  ~State() {
    if (!listed) return;
    std::lock_guard g(parent->mu);
    // An ended parent has cleared its list already.
    if (parent->reason.empty()) parent->children.erase(entry);
  }

  // Reason, noticing a passed deadline on the way.
  std::string Reason() {
    {
      std::lock_guard g(mu);
      if (!reason.empty()) return reason;
    }
    if (deadline && Clock::now() >= *deadline) {
      End(kDeadlineExceeded, false);
      std::lock_guard g(mu);
      return reason;
    }
    return {};
  }
};

Context::Context() : s_(std::make_shared<State>()) {}


Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  child->deadline = s_->deadline;
  std::string parentReason;
  {
    std::lock_guard g(s_->mu);
    parentReason = s_->reason;
    if (parentReason.empty()) {
      child->entry = s_->children.insert(s_->children.end(), child);
      child->listed = true;
    }
  }
  if (!parentReason.empty()) {
    child->reason = parentReason;
    child->callbacksRan = true;
  }
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

Context Context::WithDeadlineUnixMillis(int64_t ms) const {
  using std::chrono::milliseconds;
  // ms may come from the wire and lie anywhere in int64: compare and subtract
  // in whole milliseconds, where nothing overflows, before a finer clock sees it.
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto start = Clock::now();
  const auto wallMs = std::chrono::floor<milliseconds>(wall);
  if (ms <= wallMs.count()) return WithDeadline(start);
  // Exact in unsigned arithmetic, since ms lies after the current millisecond.
  const uint64_t left = static_cast<uint64_t>(ms) - static_cast<uint64_t>(wallMs.count());
  const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - start).count();
  // Later than the clock can express: no deadline of its own.
  if (left >= static_cast<uint64_t>(room)) return WithCancel();
  return WithDeadline(start + milliseconds(static_cast<int64_t>(left)) - (wall - wallMs));
}

void Context::Cancel() const { s_->End(kCanceled, true); }

bool Context::Done() const { return !s_->Reason().empty(); }

std::string Context::Err() const { return s_->Reason(); }

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::Sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  std::unique_lock lock(s_->mu);
  s_->cv.wait_until(lock, until, [&] { return !s_->reason.empty() || Clock::now() >= until; });
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  while (!Sleep(std::chrono::hours(1))) {
  }
}

std::shared_ptr<void> Context::OnCancel(std::function<void()> fn) const {
  auto holder = std::make_shared<std::function<void()>>(std::move(fn));
  bool ended;
  {
    std::lock_guard g(s_->cbmu);
    ended = s_->callbacksRan;
    if (!ended) s_->callbacks.push_back(holder.get());
  }
  if (ended) {
    (*holder)();
    return holder;
  }
  std::weak_ptr<State> weak = s_;
  auto* raw = holder.get();
  return std::shared_ptr<void>(raw, [weak, holder](void* p) mutable {
    if (auto s = weak.lock()) {
      std::lock_guard g(s->cbmu);
      s->callbacks.remove(static_cast<std::function<void()>*>(p));
    }
    holder.reset();
  });
}

}  // namespace vexaro::common
