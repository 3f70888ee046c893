/*
 * Exercises Context through its public handle: cancellation spreading down to children but never
 * up, deadlines inherited and clamped, wall-clock deadlines at both ends of int64, sleeps and
 * condition waits cut short by another thread, and cancel callbacks. Several tests rely on threads
 * and short timeouts of 10 to 30 ms, so they check which way a wait ended rather than exact
 * timings. The last tests stress how a parent tracks children that are created and dropped in
 * great numbers, or while the parent itself is being cancelled.
 */
#include "core/common/context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace vexaro::common {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root;
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  EXPECT_EQ(root.Err(), "");
  grandchild.Cancel();
  EXPECT_EQ(grandchild.Err(), kCanceled);
  // Cancelling the grandchild leaves its parent running, because cancellation only flows downward.
  EXPECT_FALSE(child.Done());
  // other is made before root ends, so its end has to arrive through child, two levels below root.
  Context other = child.WithCancel();
  root.Cancel();
  root.Cancel();  // harmless twice
  EXPECT_EQ(child.Err(), "context canceled");
  EXPECT_EQ(other.Err(), "context canceled");
  EXPECT_TRUE(root.WithCancel().Done());  // derived from an ended parent
}

TEST(Context, DeadlineEndsContextAndItsChildren) {
  Context root;
  Context timed = root.WithTimeout(30ms);
  Context child = timed.WithTimeout(1h);  // cannot outlive its parent
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_LE(*child.Deadline(), *timed.Deadline());
  // Sleep(1h) returns true early once the inherited 30 ms deadline passes, and the error then
  // names the deadline, not a cancel.
  EXPECT_TRUE(child.Sleep(1h));
  EXPECT_EQ(child.Err(), kDeadlineExceeded);
  EXPECT_EQ(timed.Err(), "context deadline exceeded");
  EXPECT_FALSE(root.Done());
  // Unix millisecond 0 is long past, so the context is done as soon as it is made.
  EXPECT_TRUE(root.WithDeadlineUnixMillis(0).Done());
}

// Deadlines from the wire may lie anywhere in int64: one far ahead leaves the
// context without a deadline of its own, one far behind has passed.
TEST(Context, DeadlineInUnixMillisSaturates) {
  // Wall-clock milliseconds since the epoch, the unit WithDeadlineUnixMillis takes.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The cases straddle the point past which no deadline is kept: a hundred years ahead still
  // yields one, a thousand years ahead does not. ownDeadline is whether Deadline() has a value,
  // since the root has none.
  struct {
    const char* name;
    int64_t ms;
    bool done;
    bool ownDeadline;
  } cases[] = {
      {"INT64_MIN", INT64_MIN, true, true},
      {"one past INT64_MIN", INT64_MIN + 1, true, true},
      {"epoch", 0, true, true},
      {"one millisecond ago", now - 1, true, true},
      {"an hour ahead", now + 3600000, false, true},
      {"a hundred years ahead", now + 100LL * 365 * 86400000, false, true},
      {"a thousand years ahead", now + 1000LL * 365 * 86400000, false, false},
      {"INT64_MAX", INT64_MAX, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = Clock::now();
    Context ctx = Context().WithDeadlineUnixMillis(c.ms);
    EXPECT_EQ(ctx.Done(), c.done);
    EXPECT_EQ(ctx.Err(), c.done ? kDeadlineExceeded : "");
    EXPECT_EQ(ctx.Deadline().has_value(), c.ownDeadline);
    if (c.ownDeadline && !c.done) {
      // The wall-clock deadline, turned into steady-clock time, must keep its offset: an hour
      // ahead lands more than 59 minutes after before.
      EXPECT_GT(*ctx.Deadline(), before + std::chrono::minutes(59));
    }
  }
  // A far deadline never lifts the parent's.
  Context parent = Context().WithTimeout(1h);
  // INT64_MAX adds nothing, so Deadline() reports the parent's one-hour deadline unchanged.
  EXPECT_EQ(parent.WithDeadlineUnixMillis(INT64_MAX).Deadline(), parent.Deadline());
}

TEST(Context, SleepEndsOnCancelFromAnotherThread) {
  Context ctx;
  // The jthread joins when the test ends, after its Cancel has run.
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_TRUE(ctx.Sleep(1h));
  // An untouched context sleeps the full 1 ms and returns false.
  EXPECT_FALSE(Context().Sleep(1ms));
}

TEST(Context, WaitUntilEndsOnConditionCancelOrTime) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  Context ctx;
  {
    std::jthread t([&] {
      std::this_thread::sleep_for(10ms);
      std::lock_guard g(mu);
      ready = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    // ready turns true from the other thread, so the wait ends with true long before the one-hour
    // bound.
    EXPECT_TRUE(ctx.WaitUntil(lock, cv, Clock::now() + 1h, [&] { return ready; }));
  }
  // The first thread has joined at the end of its block, so nothing else touches ready now.
  ready = false;
  {
    std::jthread t([&] {
      std::this_thread::sleep_for(10ms);
      ctx.Cancel();
    });
    std::unique_lock lock(mu);
    // ready stays false; the cancel from the other thread wakes the wait through the OnCancel
    // callback, and the result is pred(), which is false.
    EXPECT_FALSE(ctx.WaitUntil(lock, cv, Clock::now() + 1h, [&] { return ready; }));
    EXPECT_TRUE(ctx.Done());
  }
  std::unique_lock lock(mu);
  // Nothing sets ready or ends this fresh context, so only the 5 ms bound ends the wait.
  EXPECT_FALSE(Context().WaitUntil(lock, cv, Clock::now() + 5ms, [&] { return ready; }));
}

// The waiter holds its own lock while it notices an ended context; nothing
// may take that lock on its thread then.
TEST(Context, WaitUntilOnEndedContextsDoesNotDeadlock) {
  std::mutex mu;
  std::condition_variable cv;
  Context canceled;
  canceled.Cancel();
  Context expired = Context().WithTimeout(1ms);
  Context expiring = Context().WithTimeout(20ms);
  // Three paths: cancelled before the call, so the callback runs during registration; deadline
  // already passed; and deadline passing during the wait, which no callback reports.
  for (Context* ctx : {&canceled, &expired, &expiring}) {
    std::unique_lock lock(mu);
    EXPECT_FALSE(ctx->WaitUntil(lock, cv, Clock::now() + 1h, [] { return false; }));
    // WaitUntil must return with the lock held, as it was on entry.
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_TRUE(ctx->Done());
  }
}

TEST(Context, ManyShortLivedChildrenStillEndWithTheirParent) {
  Context root;
  // Each child is cancelled right after creation; a hundred thousand of them must not keep a later
  // child from being reached by root's cancel.
  for (int i = 0; i < 100000; ++i) root.WithTimeout(1h).Cancel();
  Context kept = root.WithCancel();
  root.Cancel();
  EXPECT_EQ(kept.Err(), kCanceled);
}

// Children leave their parent's list from their own threads while the parent
// ends: every child kept to the end must still see the cancellation.
TEST(Context, ChildrenComingAndGoingWhileTheParentEnds) {
  // Repeating the rounds gives the race between Cancel and the threads' WithCancel calls more
  // chances to show.
  for (int round = 0; round < 20; ++round) {
    Context root;
    std::vector<Context> kept(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          Context c = root.WithCancel();
          // The copy keeps this child alive past its iteration. It may be made before or after
          // root.Cancel(), and both orders must end in kCanceled.
          if (i == 1000) kept[t] = c;
        }
      });
    // Runs while the four threads may still be creating and dropping children.
    root.Cancel();
    for (auto& t : threads) t.join();
    for (const auto& k : kept) EXPECT_EQ(k.Err(), kCanceled);
  }
}

TEST(Context, OnCancelRunsOnceAndCanBeDropped) {
  Context ctx;
  int calls = 0, dropped = 0;
  auto reg = ctx.OnCancel([&] { ++calls; });
  auto gone = ctx.OnCancel([&] { ++dropped; });
  // Dropping the handle ends the registration, so this callback never runs.
  gone.reset();
  ctx.Cancel();
  ctx.Cancel();
  // The second Cancel runs no callback again.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = ctx.OnCancel([&] { ++late; });
  // Registered after the cancel, the callback runs at once, before OnCancel returns.
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace vexaro::common
