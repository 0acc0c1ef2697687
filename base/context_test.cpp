/*
 * Checks how contexts, Select, queues and task groups wake, end and outlive one another. Where a
 * deadline has to pass, a ManualClock is advanced by hand, so hours go by without real waiting;
 * where a call has to block, a helper thread supplies the event it waits for. The blocking tests
 * are built so that either order of the two threads leads to the same result. What tasks write is
 * atomic, or is read only after Wait has returned.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/sync.hpp"
#include "base/task.hpp"

namespace base {
namespace {

TEST(Context, CancellingAParentEndsItsChildrenWithItsReason) {
  auto root = Context::Background();
  auto parent = root.WithCancel();
  auto child = parent.WithTimeout(1h);
  auto grandchild = child.WithCancel();
  EXPECT_TRUE(grandchild.Err());
  // The hour does not run out here, so the grandchild's kCanceled must have come down through
  // child. No wait is needed before the checks, because Cancel runs the callbacks on the calling
  // thread.
  parent.Cancel();
  EXPECT_TRUE(grandchild.Ended());
  EXPECT_TRUE(grandchild.Err().error().Is(errc::kCanceled));
  root.Cancel();  // a root never ends
  EXPECT_FALSE(root.Ended());
}

TEST(Context, DeadlinesFollowTheDrivenClockAndTheEarlierParent) {
  ManualClock clock;
  auto root = Context::Background(clock);
  auto outer = root.WithTimeout(6h);
  auto inner = outer.WithTimeout(10h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  // One millisecond short of the 6 h nothing may end. The next step lands exactly on the deadline,
  // which already counts as due.
  clock.Advance(6h - 1ms);
  EXPECT_FALSE(inner.Ended());
  clock.Advance(1ms);
  EXPECT_TRUE(inner.Ended());
  EXPECT_TRUE(inner.Err().error().Is(errc::kDeadline));
  EXPECT_EQ(inner.Remaining(), Duration::zero());
}

TEST(Context, OnCancelRunsOnceAndAtOnceWhenAlreadyEnded) {
  auto ctx = Context::Background().WithCancel();
  int calls = 0;
  auto sub = ctx.OnCancel([&] { ++calls; });
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
  auto late = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, SleepIsCutShortByCancel) {
  ManualClock clock;
  auto ctx = Context::Background(clock).WithCancel();
  // The context has no deadline, so the one timer that can appear is Sleep's. The clock is never
  // advanced, which leaves Cancel as the only way out of the sleep.
  std::thread canceller([&] {
    while (clock.Pending() == 0) std::this_thread::yield();
    ctx.Cancel();
  });
  auto slept = ctx.Sleep(6h);
  canceller.join();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(slept.error().Is(errc::kCanceled));
}

TEST(Select, TakesTheFirstReadyCaseInOrderAndSleepsOtherwise) {
  Signal stopped;
  Wake wake;
  Queue<int> kicks(4);
  wake.Notify();
  ASSERT_TRUE(kicks.TryPush(5));
  auto pick = [&] {
    return Select(On(stopped, [] { return 0; }), On(wake, [] { return 1; }),
                  On(kicks, [](std::optional<int> k) { return k ? 10 + *k : -1; }));
  };
  EXPECT_EQ(pick(), 1);  // the wake, taken
  // The wake is used up, so the queued 5 answers with 10 + 5 = 15. With both gone, only stopped
  // can answer the next pick.
  EXPECT_EQ(pick(), 15);
  std::thread later([&] { stopped.Fire(); });
  EXPECT_EQ(pick(), 0);
  later.join();
  EXPECT_EQ(pick(), 0);  // a signal stays fired
  kicks.Close();
  // A closed, empty queue counts as ready and hands over no item, so this returns false instead of
  // sleeping.
  EXPECT_EQ(Select(On(kicks, [](std::optional<int> k) { return k.has_value(); })), false);
}

TEST(Queue, PushWaitsForRoomAndGivesUpWhenTheContextEnds) {
  Queue<int> q(1);
  auto ctx = Context::Background().WithCancel();
  ASSERT_TRUE(q.Push(ctx, 1));
  std::thread popper([&] { EXPECT_EQ(q.Pop(ctx), 1); });
  // The single slot holds the 1, so this returns only after popper has taken it.
  EXPECT_TRUE(q.Push(ctx, 2));
  popper.join();
  std::thread canceller([&] { ctx.Cancel(); });
  // The 2 fills the slot, so Push fails whether the cancel comes before or during its wait. The
  // TryPop below finds the 2 still there.
  EXPECT_FALSE(q.Push(ctx, 3));
  canceller.join();
  EXPECT_EQ(q.TryPop(), 2);
}

TEST(TaskGroup, AFailingTaskEndsOnlyItself) {
  TaskGroup group;
  std::atomic<int> done = 0;
  // An exception that leaves a thread's function terminates the process, so the group has to catch
  // this one.
  group.Go("boom", [] { throw std::runtime_error("сломалось"); });
  for (int i = 0; i < 8; ++i) group.Go("work", [&] { ++done; });
  group.Wait();
  EXPECT_EQ(done, 8);
  EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroup, AGroupMayGoAsSoonAsItsTasksAreDone) {
  // The owner destroys the group the moment Wait returns, while the last task may still be leaving its count.
  for (int i = 0; i < 2000; ++i) {
    auto group = std::make_unique<TaskGroup>();
    int value = 0;
    group->Go("short", [&] { value = i; });
    group->Wait();
    group.reset();
    // value is a plain int: Wait must order the task's write before this read.
    ASSERT_EQ(value, i);
  }
}

TEST(TaskGroup, TasksStartTasksOfTheirOwnGroupWhileOthersWait) {
  TaskGroup group;
  std::atomic<int> done = 0;
  Signal release;
  for (int i = 0; i < 16; ++i) {
    group.Go("parent", [&] {
      release.Wait();
      for (int j = 0; j < 8; ++j) group.Go("child", [&] { ++done; });
      ++done;
    });
  }
  // Two waiters at once: both are on their way into Wait before any task may end, so they collect and join the
  // ended threads side by side; each joins the threads it took from the group, none twice.
  std::atomic<int> waiting = 0;
  auto waiter = [&] {
    ++waiting;
    group.Wait();
  };
  std::thread first(waiter);
  std::thread second(waiter);
  while (waiting < 2) std::this_thread::yield();
  release.Fire();
  first.join();
  second.join();
  // Each of the 16 parents counts itself and 8 children: 16 * 9 = 144.
  EXPECT_EQ(done, 16 * 9);
  EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroup, ADetachedTaskRunsGuardedAndNobodyWaitsForIt) {
  Signal finished;
  Detach("boom", [] { throw std::runtime_error("сломалось"); });
  // Captured by value, because a detached task may outlive this frame. The copy must share its
  // state with the original, or the Select below would never wake.
  Detach("work", [finished] { finished.Fire(); });
  EXPECT_TRUE(Select(On(finished, [] { return true; })));
}

}  // namespace
}  // namespace base
