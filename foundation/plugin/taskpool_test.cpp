/*
 * Tests TaskPool's reuse of an idle worker and shows that a blocked task does not stall later
 * ones. It also checks that tasks submitted before destruction still run, and that idle workers
 * exit while a later Submit still starts a new one. Timing is polled through eventually rather
 * than fixed sleeps.
 */
#include "foundation/plugin/taskpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace vexaro::plugin {
namespace {

using namespace std::chrono_literals;

// Upper bound for slow machines, never an expectation.
constexpr auto kPatience = 30s;

// Polls check every millisecond until it holds, returning false only once kPatience has passed.
template <typename F>
bool eventually(F check) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TaskPool, ReusesAnIdleWorkerForTheNextTask) {
  TaskPool pool;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> ran;
    ASSERT_TRUE(pool.Submit([&ran] { ran.set_value(std::this_thread::get_id()); }));
    threads.insert(ran.get_future().get());
    // Waits until the worker is back in its wait before the next Submit. Otherwise Submit could
    // find no idle worker and start a second thread.
    ASSERT_TRUE(eventually([&] { return pool.Idle() == 1; }));
  }
  EXPECT_EQ(threads.size(), 1u);
}

TEST(TaskPool, ABlockedTaskHoldsOnlyItsOwnThread) {
  TaskPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blockedDone;
  ASSERT_TRUE(pool.Submit([released, &blockedDone] {
    released.wait();
    blockedDone.set_value();
  }));
  // Each of these must finish while the first task is still blocked, so the pool has to give them
  // another thread.
  for (int i = 0; i < 5; ++i) {
    std::promise<void> ran;
    ASSERT_TRUE(pool.Submit([&ran] { ran.set_value(); }));
    ASSERT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready) << "task " << i;
  }
  release.set_value();
  EXPECT_EQ(blockedDone.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(TaskPool, TasksHandedOverRunAfterThePoolIsGone) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    TaskPool pool;
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(pool.Submit([ran, released] {
        released.wait();
        ran->fetch_add(1);
      }));
  }
  // The pool is already destroyed here, and releasing the wait lets the three detached tasks
  // finish.
  release.set_value();
  EXPECT_TRUE(eventually([&] { return ran->load() == 3; }));
}

TEST(TaskPool, IdleWorkersEnd) {
  TaskPool pool(20ms);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([] {}));
  // With a 20 ms idle time all workers time out and exit, so the next Submit must start a fresh
  // thread.
  EXPECT_TRUE(eventually([&] { return pool.Idle() == 0; }));
  std::promise<void> ran;
  ASSERT_TRUE(pool.Submit([&ran] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
}

}  // namespace
}  // namespace vexaro::plugin
