#include "scheduled/next_run.h"

#include <time.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "base/clock.h"
#include "base/unicode.h"
#include "system/fs.h"
#include "system/text.h"

namespace quorbelin::scheduled {
namespace {

constexpr int64_t kSecondMs = 1000;
constexpr int64_t kHourMs = 3600 * kSecondMs;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr uint32_t kMostHours = 168;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::optional<uint32_t> read_number(std::string_view text) {
  return system::text::parse_unsigned<uint32_t>(unicode::trim(text));
}

// The zone's offset from UTC, in seconds, at an instant given in seconds.
std::optional<int64_t> offset_at(int64_t instant_s) {
  time_t t = static_cast<time_t>(instant_s);
  struct tm local {};
  if (!localtime_r(&t, &local)) return std::nullopt;
  return local.tm_gmtoff;
}

// The instants (milliseconds) at which the local clock reads `local`, earliest first: none in a gap
// the clocks jump over, two in an hour they pass twice. Zone changes are far apart, so the offsets
// in force a day before and after, and at, the wall-clock value itself are all that can apply.
std::vector<int64_t> instants_of(LocalDateTime local) {
  int64_t local_s = floor_div(local.ms, kSecondMs);
  int64_t fraction = local.ms - local_s * kSecondMs;
  std::vector<int64_t> found;
  for (int64_t probe : {local_s - 86400, local_s, local_s + 86400}) {
    auto offset = offset_at(probe);
    if (!offset) continue;
    int64_t candidate = local_s - *offset;
    if (offset_at(candidate) != offset) continue;
    int64_t instant = candidate * kSecondMs + fraction;
    if (std::find(found.begin(), found.end(), instant) == found.end()) found.push_back(instant);
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool fits(const Schedule& schedule, int64_t day) {
  auto weekday = static_cast<Weekday>(((day % 7) + 7 + 3) % 7);  // 1970-01-01 was a Thursday
  if (std::holds_alternative<Weekdays>(schedule)) return weekday <= Weekday::Fr;
  const auto& days = std::get<Weekly>(schedule).days;
  return days.empty() || std::find(days.begin(), days.end(), weekday) != days.end();
}

}  // namespace

std::optional<TimeOfDay> time_of_day(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hour = read_number(text.substr(0, colon));
  auto minute = read_number(text.substr(colon + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return TimeOfDay{*hour, *minute};
}

LocalDateTime local_time(int64_t instant_ms) {
  int64_t seconds = floor_div(instant_ms, kSecondMs);
  return {instant_ms + offset_at(seconds).value_or(0) * kSecondMs};
}

std::optional<LocalDateTime> next_after(const Schedule& schedule, LocalDateTime now) {
  if (const auto* hourly = std::get_if<Hourly>(&schedule)) {
    uint32_t hours = hourly->interval_hours == 0 ? 1 : std::min(hourly->interval_hours, kMostHours);
    return LocalDateTime{now.ms + hours * kHourMs};
  }
  const std::string& text = std::visit(
      [](const auto& s) -> const std::string& {
        if constexpr (requires { s.time; }) return s.time;
        else std::abort();  // hourly returned above
      },
      schedule);
  auto time = time_of_day(text);
  if (!time) return std::nullopt;
  int64_t at = (time->hour * 60 + time->minute) * 60 * kSecondMs;
  int64_t today = floor_div(now.ms, kDayMs);
  bool ahead = at > now.ms - today * kDayMs;
  bool daily = std::holds_alternative<Daily>(schedule);
  if (ahead && (daily || fits(schedule, today))) return LocalDateTime{today * kDayMs + at};
  for (int64_t day = today + 1;; ++day)
    if (daily || fits(schedule, day)) return LocalDateTime{day * kDayMs + at};
}

std::optional<int64_t> next_run_at(const Schedule& schedule, int64_t now_ms) {
  auto next = next_after(schedule, local_time(now_ms));
  if (!next) return std::nullopt;
  auto instants = instants_of(*next);
  if (instants.empty()) instants = instants_of(LocalDateTime{next->ms + kHourMs});
  if (instants.empty()) return std::nullopt;
  // A time the clocks pass twice is its first pass, unless that is already behind now (an hour set
  // back, computed during its second pass): then the second, so a task never fires again at once.
  return instants.front() > now_ms ? instants.front() : instants.back();
}

int64_t now_ms() {
  return static_cast<int64_t>(std::min<uint64_t>(clock::wall_ms(), std::numeric_limits<int64_t>::max()));
}

}  // namespace quorbelin::scheduled
