// Reused threads for the plugin request tasks.
//
// An idle worker takes the next task; a new thread starts only when none is
// idle, so a task that blocks (a plugin that never answers) holds only its
// own thread. Idle workers end after the idle time, and all of them once the
// pool is gone; tasks already handed over still run to their end, so a task
// must only touch what it owns.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vexaro::plugin {

class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idle = std::chrono::seconds(30));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False when the task could not be handed to a thread (none could start).
  bool Submit(std::function<void()> task);
  // Workers waiting for a task right now.
  size_t Idle() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace vexaro::plugin
