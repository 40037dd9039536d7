/*
 * Converts between epoch milliseconds and RFC 3339 text using its own calendar arithmetic, without
 * the C library's time zone state. Parsing cuts fields at fixed byte positions, turns the date
 * into a day count, then subtracts the zone offset. Formatting splits the milliseconds into days
 * and seconds of the day and runs the day count backwards. Both directions count years from 1
 * March in eras of 400 years, which are 146097 days each.
 */
#include "system/time.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

namespace quorbelin::system::time {
namespace {

// True unless byte i continues a UTF-8 character (bits 10xxxxxx). For 0xA9, masking with 0xC0
// gives 0x80, so a field may not start or end there.
bool is_boundary(std::string_view s, size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// A decimal integer with at most one leading sign, filling the whole range [from, to).
std::optional<int64_t> number(std::string_view s, size_t from, size_t to) {
  if (to > s.size() || !is_boundary(s, from) || !is_boundary(s, to)) return std::nullopt;
  std::string_view part = s.substr(from, to - from);
  bool negative = false;
  if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
    negative = part[0] == '-';
    part.remove_prefix(1);
  }
  if (part.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    // The callers pass fields of two or four bytes, so this cannot overflow.
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Inverse of days_from_civil (year, month, day).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, so a leap day is the last day of its year. For 2000-02-29, z is
  // 11016 and becomes 730484: era 4, doe 146096, yoe 399, doy 365, mp 11, which gives day 29 of
  // month 2. The year 1999 then goes up to 2000, since January and February belong to the March
  // year before.
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// C++ division rounds toward zero, which would put year -1 in era 0. Here -1 / 400 gives -1, so
// yoe stays within 0 to 399.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  if (m < 3) y -= 1;
  int64_t era = floor_div(y, 400);
  int64_t yoe = y - era * 400;
  // Months count from March: March is 0, January 10, February 11. Month 13 also gives 10 but does
  // not lower the year, so 2024-13 lands on January 2025.
  int64_t m12 = ((m + 9) % 12 + 12) % 12;
  // The fraction yields the days before the month in a March year: 31 for April (m12 = 1) and 337
  // for February (m12 = 11).
  int64_t doy = (153 * m12 + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<uint64_t> parse_rfc3339_ms(std::string_view s) {
  if (s.size() < 19) return std::nullopt;
  auto year = number(s, 0, 4), month = number(s, 5, 7), day = number(s, 8, 10);
  auto hour = number(s, 11, 13), minute = number(s, 14, 16), second = number(s, 17, 19);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;

  size_t pos = 19;
  int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the third are cut, not rounded, so .123456 gives 123. The loop below pads
      // short fractions, so .5 becomes 500.
      if (digits < 3) millis = millis * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    for (size_t i = digits; i < 3; ++i) millis *= 10;
  }

  std::string_view zone = s.substr(pos);
  int64_t offset = 0;
  if (zone.size() == 1) {
    if (zone != "Z" && zone != "z") return std::nullopt;
  } else if (zone.size() == 2) {
    return std::nullopt;
  } else if (zone.size() >= 3) {
    int64_t sign = zone[0] == '-' ? -1 : 1;
    auto hours = number(zone, 1, 3);
    if (!hours) return std::nullopt;
    int64_t minutes = 0;
    // Minutes that cannot be read count as 0, whereas unreadable hours reject the whole text.
    if (zone.size() >= 6) minutes = number(zone, 4, 6).value_or(0);
    offset = sign * (*hours * 60 + minutes) * 60;
  }

  int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  // The text shows local time, which is UTC plus the offset, so the offset is taken away:
  // 10:20:30+02:00 becomes 08:20:30.
  int64_t result = (seconds - offset) * 1000 + millis;
  if (result < 0) return std::nullopt;
  return static_cast<uint64_t>(result);
}

std::string format_rfc3339_ms(uint64_t ms) {
  int64_t days = static_cast<int64_t>(ms / 86'400'000);
  // For 1705306830123 this is 30030 seconds into the day, which prints as 08:20:30, and the
  // remaining 123 ms form the fraction.
  uint64_t secs = (ms / 1000) % 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, secs / 3600, secs / 60 % 60,
                     secs % 60, ms % 1000);
}

}  // namespace quorbelin::system::time
