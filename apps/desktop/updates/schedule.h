// The background look for updates: a thread that, half a minute after start and then once a
// minute, runs a quiet check when the last check of either kind started at least the person's
// interval ago ("checkEveryMinutes", held to 10 … 60), or when the clock now reads earlier than
// that start. Each check runs on a thread of its own and is waited for, so a check that throws
// is logged and the loop carries on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "updates/state.h"

namespace quorbelin::desktop::updates::schedule {

inline constexpr std::chrono::seconds kFirstWait{30};
inline constexpr std::chrono::seconds kPause{60};

// The interval in minutes the setting asks for, held to 10 … 60.
uint32_t clamp_minutes(uint32_t minutes);

// Whether a check is due at `now` for the last check `last`.
bool due(std::optional<Updates::Time> last, Updates::Time now, uint32_t minutes);

struct Loop {
  // The person's setting, read afresh before every look.
  std::function<uint32_t()> minutes;
  // Waits; false ends the loop (only tests end it).
  std::function<bool(std::chrono::seconds)> sleep;
  // The check a due look runs; by default a quiet `Updates::check`.
  std::function<void()> check;
};

// The loop itself, on the calling thread.
void run(const Updates& updates, const App& app, const Loop& loop);

// Starts the loop on a thread of its own that lives as long as the process.
void start(std::shared_ptr<Updates> updates, std::shared_ptr<const App> app, std::function<uint32_t()> minutes);

}  // namespace quorbelin::desktop::updates::schedule
