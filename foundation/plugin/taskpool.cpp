#include "foundation/plugin/taskpool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace vexaro::plugin {

struct TaskPool::State {
  std::chrono::milliseconds idleTime;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;  // guarded by mu
  size_t idle = 0;                          // guarded by mu: workers waiting for a task
  bool closed = false;                      // guarded by mu

  // One worker: the state is shared, so a worker may outlive the pool.
  static void Work(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mu);
    while (true) {
      ++s->idle;
      s->cv.wait_for(lock, s->idleTime, [&] { return !s->queue.empty() || s->closed; });
      --s->idle;
      if (s->queue.empty()) return;  // idle too long, or the pool is gone
      auto task = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // whatever the task captured goes before the next wait
      lock.lock();
    }
  }
};

TaskPool::TaskPool(std::chrono::milliseconds idle) : s_(std::make_shared<State>()) { s_->idleTime = idle; }

TaskPool::~TaskPool() {
  {
    std::lock_guard g(s_->mu);
    s_->closed = true;
  }
  s_->cv.notify_all();
}

size_t TaskPool::Idle() const {
  std::lock_guard g(s_->mu);
  return s_->idle;
}

bool TaskPool::Submit(std::function<void()> task) {
  std::unique_lock lock(s_->mu);
  s_->queue.push_back(std::move(task));
  if (s_->idle >= s_->queue.size()) {
    lock.unlock();
    s_->cv.notify_one();
    return true;
  }
  try {
    std::thread([s = s_] { State::Work(s); }).detach();
  } catch (const std::system_error&) {
    s_->queue.pop_back();
    return false;
  }
  return true;
}

}  // namespace vexaro::plugin
