#include "base/clock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <list>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace quorbelin::clock {
namespace testing {

// One wait on the manual clock. `changed`/`mutex` are the waiter's own (null for a plain sleep,
// which waits on the state's `own`). While `pinned`, the clock is about to notify them: the waiter
// stays registered, so that they outlive the notification.
struct Sleeper {
  Instant until;
  std::condition_variable* changed = nullptr;
  std::mutex* mutex = nullptr;
  std::thread::id thread;
  int pinned = 0;
  bool woken = false;
};

struct State {
  mutable std::mutex mutex;
  std::condition_variable changed;  // sleepers come and go
  std::condition_variable own;      // plain sleeps wait here
  Instant now;
  // set_wall_ms: the wall time it was set to, and the manual time then.
  std::optional<std::pair<int64_t, Instant>> wall_set;
  // The wall clock less the steady clock, read once when the manual clock starts: read again on every
  // call, the gap between the two readings made the wall time jitter by a millisecond or more under
  // load, so a manual wall time could move on by itself.
  std::chrono::system_clock::duration wall_offset{};
  std::list<Sleeper> sleepers;
  std::set<std::thread::id> waking;  // woken by a timer, not yet waiting again nor ended
  bool released = false;
  Instant released_at;  // the manual time when it went; waits left go on in real time

  void left(std::thread::id thread) {
    std::lock_guard lock(mutex);
    if (waking.erase(thread)) changed.notify_all();
  }
};

}  // namespace testing

namespace {

using testing::Sleeper;
using testing::State;

std::mutex installed_mutex;
std::shared_ptr<State> installed;  // guarded by installed_mutex
std::atomic<bool> any_installed{false};

std::shared_ptr<State> manual() {
  if (!any_installed.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(installed_mutex);
  return installed;
}

// Tells the clock when a thread that has waited on it ends, so that a timer's wake-up counts as dealt
// with once its thread is gone.
struct Member {
  std::shared_ptr<State> state;
  ~Member() {
    if (state) state->left(std::this_thread::get_id());
  }
};
thread_local Member member;

std::list<Sleeper>::iterator enter(State& state, Instant until, std::condition_variable* changed, std::mutex* mutex) {
  // Called with state.mutex held.
  auto thread = std::this_thread::get_id();
  state.waking.erase(thread);
  state.sleepers.push_back(Sleeper{until, changed, mutex, thread});
  state.changed.notify_all();
  return std::prev(state.sleepers.end());
}

void leave(State& state, std::unique_lock<std::mutex>& held, std::list<Sleeper>::iterator at) {
  // Called with state.mutex held through `held`; waits out a notification in flight.
  state.changed.wait(held, [&] { return at->pinned == 0; });
  state.sleepers.erase(at);
  state.changed.notify_all();
}

// What is left of a wait in real time once the manual clock has gone.
Instant real_deadline(const State& state, Instant until) {
  return std::chrono::steady_clock::now() + std::max(Duration::zero(), until - state.released_at);
}

// The whole application under test runs in a process of its own, out of reach of a `Manual`: its
// test moves the application's wall time (`wall_ms`) from outside through the file this variable
// names, which holds the milliseconds to add (negative ones go back). Timers are not moved. Set only
// by such tests; unset, no file is read.
constexpr const char* kWallShiftVariable = "QUORBELIN_TEST_WALL_SHIFT";

// The shift such a test has put in the file; 0 when the variable is unset or the file holds no number.
int64_t outside_wall_shift() {
  const char* file = std::getenv(kWallShiftVariable);
  if (file == nullptr || *file == '\0') return 0;
  std::ifstream in(file);
  long long ms = 0;
  return in >> ms ? static_cast<int64_t>(ms) : 0;
}

}  // namespace

Instant now() {
  if (auto state = manual()) {
    std::lock_guard lock(state->mutex);
    if (!state->released) return state->now;
  }
  return std::chrono::steady_clock::now();
}

uint64_t wall_ms() {
  auto wall = std::chrono::system_clock::now();
  if (auto state = manual()) {
    std::lock_guard lock(state->mutex);
    if (!state->released && state->wall_set) {
      int64_t ms = state->wall_set->first + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                state->now - state->wall_set->second).count();
      return ms < 0 ? 0 : static_cast<uint64_t>(ms);
    }
    if (!state->released)
      wall = std::chrono::system_clock::time_point(
          state->wall_offset + std::chrono::duration_cast<std::chrono::system_clock::duration>(state->now.time_since_epoch()));
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count() +
            outside_wall_shift();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void sleep_until(Instant until) {
  auto state = manual();
  if (!state) {
    std::this_thread::sleep_until(until);
    return;
  }
  member.state = state;
  std::unique_lock held(state->mutex);
  if (state->released) {
    held.unlock();
    std::this_thread::sleep_until(real_deadline(*state, until));
    return;
  }
  auto at = enter(*state, until, nullptr, nullptr);
  state->own.wait(held, [&] { return state->released || state->now >= until; });
  bool released = state->released;
  leave(*state, held, at);
  if (released) {
    held.unlock();
    std::this_thread::sleep_until(real_deadline(*state, until));
  }
}

bool wait_until(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Instant until,
                const std::function<bool()>& done) {
  auto state = manual();
  if (!state) return changed.wait_until(lock, until, done);
  member.state = state;
  for (;;) {
    std::list<Sleeper>::iterator at;
    {
      std::unique_lock held(state->mutex);
      if (state->released) {
        // Waited out without the clock's lock, which every look at the time takes.
        held.unlock();
        if (until == Instant::max()) {
          changed.wait(lock, done);
          return true;
        }
        return changed.wait_until(lock, real_deadline(*state, until), done);
      }
      at = enter(*state, until, &changed, lock.mutex());
    }
    // The clock notifies `changed` under our mutex after moving time, so a move between this look and
    // the wait below is not missed.
    auto due = [&] {
      std::lock_guard held(state->mutex);
      return state->released || state->now >= until;
    };
    while (!done() && !due()) changed.wait(lock);
    // Leave without our mutex: the clock may be waiting for it to notify us.
    lock.unlock();
    {
      std::unique_lock held(state->mutex);
      leave(*state, held, at);
    }
    lock.lock();
    if (done()) return true;
    std::lock_guard held(state->mutex);
    if (!state->released && state->now >= until) return false;
    // Otherwise what was done was undone meanwhile, or the clock went: wait again.
  }
}

void wait(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
  if (!manual()) {
    changed.wait(lock, done);
    return;
  }
  wait_until(changed, lock, Instant::max(), done);  // a time that never comes: it ends only when done
}

namespace testing {

Manual::Manual() : state_(std::make_shared<State>()) {
  state_->now = std::chrono::steady_clock::now();
  state_->wall_offset = std::chrono::system_clock::now().time_since_epoch() -
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(state_->now.time_since_epoch());
  std::lock_guard lock(installed_mutex);
  if (installed) {
    std::fputs("clock::testing::Manual: a manual clock is already in place\n", stderr);
    std::abort();
  }
  installed = state_;
  any_installed.store(true, std::memory_order_release);
}

namespace {

// Notifies the sleepers in `due` (state.mutex held through `held`, released meanwhile). Pinned, they
// stay registered, so that their condition variables and mutexes live until this is done.
void notify(State& state, std::unique_lock<std::mutex>& held, const std::vector<Sleeper*>& due) {
  for (Sleeper* s : due) ++s->pinned;
  state.own.notify_all();
  held.unlock();
  for (Sleeper* s : due)
    if (s->mutex) {
      std::lock_guard theirs(*s->mutex);
      s->changed->notify_all();
    }
  held.lock();
  for (Sleeper* s : due) --s->pinned;
  state.changed.notify_all();
}

// Wakes the sleepers due at `at`, and waits until every thread it woke has waited on the clock again
// or ended, for `kSettle` at most.
void wake(State& state, std::unique_lock<std::mutex>& held, Instant at) {
  std::vector<Sleeper*> due;
  for (auto& s : state.sleepers)
    if (!s.woken && s.until <= at) {
      s.woken = true;
      state.waking.insert(s.thread);
      due.push_back(&s);
    }
  if (due.empty()) return;
  notify(state, held, due);
  state.changed.wait_for(held, Manual::kSettle, [&] { return state.waking.empty(); });
  state.waking.clear();
}

// Fires the timers due by `limit`, in order, each once its time has come.
void fire_until(State& state, std::unique_lock<std::mutex>& held, Instant limit) {
  for (;;) {
    std::optional<Instant> next;
    for (const auto& s : state.sleepers)
      if (!s.woken && s.until <= limit && (!next || s.until < *next)) next = s.until;
    if (!next) return;
    state.now = std::max(state.now, *next);
    wake(state, held, state.now);
  }
}

}  // namespace

Manual::~Manual() {
  {
    std::lock_guard lock(installed_mutex);
    installed.reset();
    any_installed.store(false, std::memory_order_release);
  }
  std::unique_lock held(state_->mutex);
  state_->released = true;
  state_->released_at = state_->now;
  // Those waiting go on in real time; nobody waits for them here.
  std::vector<Sleeper*> all;
  for (auto& s : state_->sleepers) all.push_back(&s);
  notify(*state_, held, all);
}

Instant Manual::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

void Manual::advance(Duration length) {
  std::unique_lock held(state_->mutex);
  const Instant target = state_->now + length;
  fire_until(*state_, held, target);
  state_->now = std::max(state_->now, target);
}

void Manual::set_wall_ms(uint64_t ms) {
  std::lock_guard lock(state_->mutex);
  state_->wall_set.emplace(static_cast<int64_t>(ms), state_->now);
}

void Manual::run_until_idle(Duration horizon) {
  std::unique_lock held(state_->mutex);
  fire_until(*state_, held, state_->now + horizon);
}

size_t Manual::sleepers() const {
  std::lock_guard lock(state_->mutex);
  size_t count = 0;
  for (const auto& s : state_->sleepers)
    if (!s.woken) ++count;
  return count;
}

bool Manual::wait_for_sleepers(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock held(state_->mutex);
  return state_->changed.wait_for(held, limit, [&] {
    size_t n = 0;
    for (const auto& s : state_->sleepers)
      if (!s.woken) ++n;
    return n >= count;
  });
}

}  // namespace testing
}  // namespace quorbelin::clock
