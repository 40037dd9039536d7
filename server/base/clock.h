// The engine's time for its timers and waits: stop delays and kill graces, the slices in which a
// waiting approval or secret request looks for a stop, a watcher's quiet time, the idle watchdog,
// job polling, the delay before a goal's input closes.
//
// It is the real monotonic clock, unless a test has put a `clock::testing::Manual` in place; then
// time stands still until the test moves it on, and a timer fires only when the test gets there.
// Waits on other things (a child's exit, a socket, a pipe) keep to real time: only what is written
// against this clock follows the test's hand.
//
//   std::unique_lock lock(mutex);
//   clock::wait_for(changed, lock, poll, [&] { return done; });
//   ...
//   clock::testing::Manual time;          // in a test
//   start_the_work();
//   ASSERT_TRUE(time.wait_for_sleepers(1)) << "the work never waited";
//   time.advance(limit);                  // every timer due by then has fired and been dealt with
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace quorbelin::clock {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

Instant now();
// Milliseconds since the Unix epoch, moving with `now` (for comparing with stored times).
uint64_t wall_ms();

void sleep_until(Instant until);
inline void sleep_for(Duration length) { sleep_until(now() + length); }

// Waits on `changed`, with `lock` held, until `done()` or until `until`; the answer is `done()`'s,
// asked with the lock held. `done` is asked again after every wake-up, as with a condition variable.
bool wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Instant until,
                const std::function<bool()>& done);
inline bool wait_for(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Duration length,
                     const std::function<bool()>& done) {
  return wait_until(changed, lock, now() + length, done);
}
// Waits on `changed` until `done()`, with no time limit. Under a manual clock the thread counts as
// waiting on the clock (no timer of its fires), so that a test moving the clock sees it at rest.
void wait(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);

namespace testing {

struct State;

// Stands in for the real clock while it lives (one at a time). It starts at the real clock's reading
// and moves only when told. When it goes, those still waiting go on in real time for what their wait
// had left.
class Manual {
 public:
  Manual();
  ~Manual();
  Manual(const Manual&) = delete;
  Manual& operator=(const Manual&) = delete;

  Instant now() const;

  // Moves time on by `length`, one due timer after another. Each thread a timer woke has either
  // waited on the clock again or ended before the next timer fires and before this returns, so what
  // it did on waking is done. (A woken thread that goes on to wait on something else is given
  // `kSettle` of real time.)
  void advance(Duration length);
  // Sets the wall time (`wall_ms`) to `ms`, to the millisecond, moving on only with `advance`;
  // `now` and the timers stay where they are.
  void set_wall_ms(uint64_t ms);
  // Fires timers, in order, until none is due within `horizon` from now: the engine is idle.
  void run_until_idle(Duration horizon = std::chrono::hours(1));

  // How many threads are waiting on the clock now.
  size_t sleepers() const;
  // Whether `count` threads (or more) wait on the clock within `limit` of real time.
  bool wait_for_sleepers(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  static constexpr std::chrono::seconds kSettle{10};

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testing
}  // namespace quorbelin::clock
