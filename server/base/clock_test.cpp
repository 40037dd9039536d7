#include "base/clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace quorbelin::clock {
namespace {

using namespace std::chrono_literals;
using testing::Manual;

TEST(ManualClock, ATimerFiresOnlyWhenTimeReachesItAndItsWorkIsDoneWhenAdvanceReturns) {
  Manual time;
  const uint64_t wall = wall_ms();
  std::atomic<int> woke{0};
  std::thread sleeper([&] {
    clock::sleep_for(1s);  // on the manual clock: no real time passes
    ++woke;
  });
  ASSERT_TRUE(time.wait_for_sleepers(1)) << "the thread never slept";
  time.advance(999ms);
  EXPECT_EQ(woke.load(), 0);
  EXPECT_EQ(time.sleepers(), 1u);
  time.advance(1ms);
  EXPECT_EQ(woke.load(), 1) << "advance returned before the woken thread was done";
  sleeper.join();
  EXPECT_GE(wall_ms() - wall, 1000u) << "the wall clock did not move with it";
}

TEST(ManualClock, AWallTimeSetStaysToTheMillisecondAndMovesOnlyWithTheClock) {
  Manual time;
  time.set_wall_ms(1'730'615'400'123);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(wall_ms(), 1'730'615'400'123u);
  time.advance(86'400'001ms);
  EXPECT_EQ(wall_ms(), 1'730'701'800'124u);
}

TEST(ManualClock, TheWallTimeItStartsAtStaysToTheMillisecondWhileRealTimePasses) {
  Manual time;
  const uint64_t wall = wall_ms();
  for (int i = 0; i < 2'000; ++i) {
    if (i % 100 == 0) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(wall_ms(), wall) << "after " << i << " readings";
  }
  time.advance(1s);
  EXPECT_EQ(wall_ms(), wall + 1000);
}

TEST(ManualClock, AConditionWaitEndsAtOnceWhenDoneAndAtItsDeadlineByTheClock) {
  Manual time;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::vector<bool> answers;
  std::atomic<bool> first{false};
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    answers.push_back(wait_for(changed, lock, 1h, [&] { return done; }));
    first = true;
    answers.push_back(wait_for(changed, lock, 5s, [&] { return false; }));
  });
  ASSERT_TRUE(time.wait_for_sleepers(1));
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();  // no time passes: the wait sees the change itself
  for (auto give_up = std::chrono::steady_clock::now() + 60s; !first && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::yield();
  ASSERT_TRUE(first) << "the first wait never ended";
  ASSERT_TRUE(time.wait_for_sleepers(1)) << "the second wait never began";
  time.advance(5s);
  waiter.join();
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
}

TEST(ManualClock, AWaitWithoutALimitCountsAsAtRestAndEndsOnlyWhenDone) {
  Manual time;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    clock::wait(changed, lock, [&] { return done; });
  });
  ASSERT_TRUE(time.wait_for_sleepers(1)) << "the wait does not count as waiting on the clock";
  time.run_until_idle();
  EXPECT_EQ(time.sleepers(), 1u) << "a wait without a limit was fired";
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  waiter.join();
}

TEST(ManualClock, RunningUntilIdleStepsAPollingLoopThroughEveryTick) {
  Manual time;
  std::atomic<int> looks{0};
  std::thread poller([&] {
    auto deadline = now() + 1s;
    while (now() < deadline) {
      ++looks;
      clock::sleep_for(100ms);
    }
  });
  ASSERT_TRUE(time.wait_for_sleepers(1));
  time.run_until_idle();
  poller.join();
  EXPECT_EQ(looks.load(), 10);
  EXPECT_EQ(time.sleepers(), 0u);
}

TEST(ManualClock, WaitsLeftWhenItGoesFinishInRealTime) {
  std::atomic<bool> slept{false};
  std::atomic<bool> waited{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::thread sleeper, waiter;
  {
    Manual time;
    sleeper = std::thread([&] {
      clock::sleep_for(20ms);
      slept = true;
    });
    waiter = std::thread([&] {
      std::unique_lock lock(mutex);
      waited = !wait_for(changed, lock, 20ms, [] { return false; });
    });
    EXPECT_TRUE(time.wait_for_sleepers(2));
  }
  sleeper.join();
  waiter.join();
  EXPECT_TRUE(slept);
  EXPECT_TRUE(waited);
}

// A wait that goes on in real time once the clock has gone holds none of the clock's locks, so a
// thread that used the clock can still end meanwhile.
TEST(ManualClock, AWaitLeftWhenItGoesLetsOtherClockThreadsEnd) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  // The waiter looks three times when the clock goes before its first wait, four when it goes during
  // it; from the third look on it holds `mutex` until it waits in real time, so three looks seen with
  // `mutex` held mean that it waits there.
  int looks = 0;
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool registered = false, go = false;
  std::thread waiter, other;
  {
    Manual time;
    other = std::thread([&] {
      std::mutex own;
      std::condition_variable unused;
      std::unique_lock lock(own);
      clock::wait(unused, lock, [] { return true; });  // the thread now counts among the clock's
      lock.unlock();
      std::unique_lock held(gate_mutex);
      registered = true;
      gate.notify_all();
      gate.wait(held, [&] { return go; });
    });
    {
      std::unique_lock held(gate_mutex);
      gate.wait(held, [&] { return registered; });
    }
    waiter = std::thread([&] {
      std::unique_lock lock(mutex);
      clock::wait(changed, lock, [&] {
        ++looks;
        return done;
      });
    });
    ASSERT_TRUE(time.wait_for_sleepers(1));
  }
  for (;;) {  // the waiter looks with `mutex` held and lets go of it only to wait
    {
      std::lock_guard lock(mutex);
      if (looks >= 3) break;
    }
    // Let go for a moment: a mutex is not fair, and one taken again at once can starve the waiter.
    std::this_thread::sleep_for(1ms);
  }
  {
    std::lock_guard lock(gate_mutex);
    go = true;
  }
  gate.notify_all();
  auto ended = std::async(std::launch::async, [&] { other.join(); });
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready) << "the ending thread waited for the clock's lock";
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  waiter.join();
  ended.wait();
}

// The application's wall time as its whole-application test moves it, from the file the variable
// names; a file without a number, or no variable, leaves it alone.
TEST(WallShift, TheFileTheVariableNamesMovesTheWallTimeAndNothingElse) {
  const auto file = std::filesystem::temp_directory_path() / ("wall-shift-" + std::to_string(::getpid()));
  auto real = [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  };
  auto shift_seen = [&] { return static_cast<int64_t>(wall_ms()) - real(); };
  struct Case {
    const char* holds;
    int64_t shift;
  } cases[] = {{"180000\n", 180'000}, {"-60000", -60'000}, {"soon", 0}, {"", 0}};
  ::setenv("QUORBELIN_TEST_WALL_SHIFT", file.c_str(), 1);
  for (const auto& c : cases) {
    std::ofstream(file) << c.holds;
    EXPECT_NEAR(shift_seen(), c.shift, 1'000) << c.holds;
  }
  const Instant before = now();
  std::ofstream(file) << 3'600'000;
  EXPECT_LT(now() - before, 1h) << "timers do not move with the wall time";
  std::filesystem::remove(file);
  EXPECT_NEAR(shift_seen(), 0, 1'000) << "a missing file";
  std::ofstream(file) << 3'600'000;
  ::unsetenv("QUORBELIN_TEST_WALL_SHIFT");
  EXPECT_NEAR(shift_seen(), 0, 1'000) << "without the variable the file is not read";
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace quorbelin::clock
