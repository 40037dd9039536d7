// When a scheduled task is next due. Times of day in schedules are wall-clock times of the
// machine's local time zone; the result is an absolute instant, so a task stays due at the right
// moment however the zone's offset changes later.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "scheduled/types.h"

namespace quorbelin::scheduled {

struct TimeOfDay {
  uint32_t hour = 0;
  uint32_t minute = 0;
  bool operator==(const TimeOfDay&) const = default;
};

// "H:MM"-like text: hour and minute split at the first ":", each trimmed, an optional "+" and
// decimal digits; hour 0..23, minute 0..59. "9:05", "0009:5" and " +9 : 05 " all read as 09:05.
std::optional<TimeOfDay> time_of_day(std::string_view text);

// A local date and time without zone, as milliseconds of wall-clock time since 1970-01-01 00:00
// counted with 86,400 seconds to every day.
struct LocalDateTime {
  int64_t ms = 0;
  auto operator<=>(const LocalDateTime&) const = default;
};

// The wall-clock time that `instant_ms` (milliseconds since the Unix epoch) reads in the local zone.
LocalDateTime local_time(int64_t instant_ms);

// The next local moment the schedule names after `now`; none when its time of day does not read.
std::optional<LocalDateTime> next_after(const Schedule& schedule, LocalDateTime now);

// The next run after `now_ms` (milliseconds since the Unix epoch, normally the current time) as an
// instant in milliseconds. A local time that occurs twice is its earlier instant, or its later
// one when the earlier is not after `now_ms`; one that a forward change skips is taken an hour
// later. None when the time of day does not read or the time still does not exist an hour after a
// gap.
std::optional<int64_t> next_run_at(const Schedule& schedule, int64_t now_ms);

// The current time as task records hold times: signed milliseconds on the engine's wall clock, the
// one the due pass reads, so that saving a task and the pass agree on "now".
int64_t now_ms();

}  // namespace quorbelin::scheduled
