/*
 * Pins down the time functions with tables of texts and values, including the lenient cases a
 * stricter parser would refuse. Formatting is checked against fixed text and then parsed back, so
 * the two directions also check each other. The calendar function is tested directly for dates
 * before 1970 and for fields outside their range. The clock test compares with the C library and
 * leaves slack for rounding.
 */
#include "system/time.h"

#include <gtest/gtest.h>

#include <ctime>

namespace quorbelin::system::time {
namespace {

// Several rows name the same instant in different zones or separators, so an offset with the wrong
// sign fails at once. The nullopt rows each break one field or the zone, or fall before 1970.
TEST(Rfc3339, ParsesByBytePosition) {
  const uint64_t morning = 1705306830000;  // 2024-01-15T08:20:30Z
  struct Case {
    std::string_view text;
    std::optional<uint64_t> ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01.5Z", 1500},
      {"1970-01-01T00:00:00.123456z", 123},
      {"1970-01-01T00:00:00.Z", 0},
      {"2024-01-15T08:20:30Z", morning},
      {"2024-01-15T10:20:30+02:00", morning},
      {"2024-01-15T13:20:30+05", morning},
      {"2024-01-15T13:20:30+05:xx", morning},  // unreadable minutes count as 0
      {"2024-01-15T06:50:30-01:30", morning},
      {"2024-01-15T08:20:30", morning},   // no zone: UTC
      {"2024/01/15 08:20:30Z", morning},  // separators are not examined
      {"+024-01-15T08:20:30Z", std::nullopt},  // the year 24
      {"2024-01-15T10:20:30+0", std::nullopt},  // a two-byte zone
      {"2024-01-15T10:20:30X", std::nullopt},
      {"2024-01-15T10:20:30+aa:00", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2024-01-15T10:20:3", std::nullopt},
      {"2024-01-15T1 :20:30Z", std::nullopt},
      {"2024-01-15T10:2\xC3\xA9:30Z", std::nullopt},  // a character across a field's end
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
}

TEST(Rfc3339, FormatsUtcWithMilliseconds) {
  struct Case {
    uint64_t ms;
    std::string_view text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1500, "1970-01-01T00:00:01.500Z"},
      {1705306830123, "2024-01-15T08:20:30.123Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_ms(c.ms), c.text);
    // Only the usual 24-character form can be read back. The year 10000 pushes each later field
    // one byte to the right, so the hour field reads "T0" and parsing fails.
    EXPECT_EQ(parse_rfc3339_ms(format_rfc3339_ms(c.ms)), c.text.size() == 24 ? std::optional(c.ms) : std::nullopt);
  }
}

TEST(Rfc3339, DaysFromCivilRollsOverOutOfRangeFields) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // This is the first day of a 400-year era, so the result rests on the era term alone: 5 * 146097
  // - 719468 = 11017.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(2024, 13, 1), days_from_civil(2025, 1, 1));
  EXPECT_EQ(days_from_civil(2024, 3, 0), days_from_civil(2024, 2, 29));
  // Year -1 falls in era -1 with yoe 398, so this fails if the era division rounds toward zero.
  EXPECT_EQ(days_from_civil(-1, 1, 1), -719893);
}

TEST(Time, NowFollowsTheSystemClock) {
  uint64_t before = static_cast<uint64_t>(std::time(nullptr)) * 1000;
  uint64_t now = now_ms();
  // std::time drops the fraction of a second, so now can be almost 1000 ms ahead with no delay at
  // all. The upper bound adds another second for a slow run, and the lower one allows for the two
  // clocks disagreeing slightly.
  EXPECT_GE(now + 1000, before);
  EXPECT_LE(now, before + 2000);
}

}  // namespace
}  // namespace quorbelin::system::time
