/*
 * Waits once after the start, then wakes at short pauses and runs a check whenever the interval
 * has passed since the last one. Time, sleep and check come in from outside, and a false from the
 * sleep ends the loop.
 */
#include "updates/schedule.h"

#include <exception>
#include <system_error>
#include <thread>

#include "logging/core/log.h"

namespace quorbelin::desktop::updates::schedule {

namespace {
constexpr std::string_view kTarget = "quorbelin_lib::updates::schedule";
}

// 0 becomes 10 and 90 becomes 60.
uint32_t clamp_minutes(uint32_t minutes) { return std::clamp<uint32_t>(minutes, 10, 60); }

bool due(std::optional<Updates::Time> last, Updates::Time now, uint32_t minutes) {
  // A last check in the future means the clock was set back; waiting for it to catch up could take
  // very long.
  if (!last || now < *last) return true;
  auto since = std::chrono::duration_cast<std::chrono::seconds>(now - *last);
  // Whole seconds are compared: at 10 minutes, 599 is not due and 600 is.
  return since.count() >= static_cast<int64_t>(minutes) * 60;
}

void run(const Updates& updates, const App& app, const Loop& loop) {
  if (!loop.sleep(kFirstWait)) return;
  while (true) {
    // Asked anew each round, so a changed setting counts from the next one.
    uint32_t minutes = clamp_minutes(loop.minutes());
    if (due(updates.last_check(), app.origin.now(), minutes)) {
      // On a thread of its own, so that whatever ends the check ends only the check.
      bool stopped = false;
      try {
        std::thread check([&] {
          try {
            loop.check();
          } catch (...) {
            // An exception leaving a thread's function would end the program.
            stopped = true;
          }
        });
        // Joining also makes `stopped` readable without a lock.
        check.join();
      } catch (const std::system_error& e) {
        log_warning(kTarget, "update check not started: {}", e.what());
      }
      if (stopped) log_warning(kTarget, "update check stopped");
    }
    if (!loop.sleep(kPause)) return;
  }
}

void start(std::shared_ptr<Updates> updates, std::shared_ptr<const App> app, std::function<uint32_t()> minutes) {
  Loop loop{
      .minutes = std::move(minutes),
      .sleep = [](std::chrono::seconds length) {
        std::this_thread::sleep_for(length);
        return true;
      },
      .check = [updates, app] { updates->check(*app, false); },
  };
  try {
    // The detached thread keeps its own shared pointers, since `run` takes references.
    std::thread([updates, app, loop = std::move(loop)] { run(*updates, *app, loop); }).detach();
  } catch (const std::system_error& e) {
    log_warning(kTarget, "updates will not be looked for: {}", e.what());
  }
}

}  // namespace quorbelin::desktop::updates::schedule
