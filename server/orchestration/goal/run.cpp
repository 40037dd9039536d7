#include "orchestration/goal/run.h"

#include <system_error>
#include <thread>

#include "base/clock.h"
#include "logging/core/log.h"

namespace quorbelin::orchestration::goal::run {

namespace {
constexpr std::string_view kTarget = "quorbelin_server::orchestration::goal::run";
}

void end_input(const TurnHandles& turn, bool delayed, const Counter& counter, std::chrono::milliseconds keep_open) {
  if (!delayed) {
    turn::process::close_stdin_unless_steered(*turn.input, *turn.steered);
    return;
  }
  uint64_t mine = counter->fetch_add(1) + 1;
  try {
    std::thread([input = turn.input, steered = turn.steered, counter, mine, keep_open] {
      clock::sleep_for(keep_open);
      if (counter->load() == mine) turn::process::close_stdin_unless_steered(*input, *steered);
    }).detach();
  } catch (const std::system_error& e) {
    // Without a timer the input would stay open for good: close it now instead.
    log_warning(kTarget, "could not start the input timer, closing now: {}", e.what());
    turn::process::close_stdin_unless_steered(*turn.input, *turn.steered);
  }
}

}  // namespace quorbelin::orchestration::goal::run
