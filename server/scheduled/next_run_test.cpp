#include "scheduled/next_run.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "system/time.h"

namespace quorbelin::scheduled {
namespace {

using system::time::days_from_civil;

constexpr int64_t kMinute = 60'000, kHour = 60 * kMinute, kDay = 24 * kHour;

// Wall-clock milliseconds of a date and time, as if every day had 24 hours (local or UTC alike).
int64_t at(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
  return days_from_civil(y, mo, d) * kDay + h * kHour + mi * kMinute + s * 1000 + ms;
}

TEST(TimeOfDay, Reading) {
  for (const char* text : {"9:05", "09:05", "0009:5", "+9:05", " 9 : 05 ", "\u00a09:05\u3000"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(time_of_day(text), (TimeOfDay{9, 5}));
  }
  EXPECT_EQ(time_of_day("23:59"), (TimeOfDay{23, 59}));
  for (const char* text : {"24:00", "12:60", "12:30:00", "12", ":30", "12:", "-1:30", "+:30", "1 2:00", "4294967296:00",
                           "++1:00", "0x1:00"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(time_of_day(text), std::nullopt);
  }
}

TEST(NextAfter, FollowsTheSchedulesInLocalTime) {
  // 2024-01-01 was a Monday.
  struct Case {
    const char* name;
    Schedule schedule;
    int64_t now;
    std::optional<int64_t> next;
  };
  const std::vector<Weekday> mo_th = {Weekday::Mo, Weekday::Th};
  const Case cases[] = {
      {"daily, a minute before", Daily{"00:00"}, at(2024, 1, 2, 23, 59), at(2024, 1, 3, 0, 0)},
      {"daily, just after", Daily{"00:00"}, at(2024, 1, 3, 0, 0, 0, 500), at(2024, 1, 4, 0, 0)},
      {"daily, exactly then", Daily{"09:00"}, at(2024, 1, 3, 9, 0), at(2024, 1, 4, 9, 0)},
      {"daily, a millisecond before", Daily{"9:0"}, at(2024, 1, 3, 8, 59, 59, 999), at(2024, 1, 3, 9, 0)},
      {"weekdays, on a Friday after", Weekdays{"08:00"}, at(2024, 1, 5, 10, 0), at(2024, 1, 8, 8, 0)},
      {"weekdays, on a Saturday before", Weekdays{"08:00"}, at(2024, 1, 6, 7, 0), at(2024, 1, 8, 8, 0)},
      {"weekdays, on a Sunday", Weekdays{"08:00"}, at(2024, 1, 7, 23, 0), at(2024, 1, 8, 8, 0)},
      {"weekdays, on a Wednesday before", Weekdays{"08:00"}, at(2024, 1, 3, 7, 0), at(2024, 1, 3, 8, 0)},
      {"weekly, Monday after", Weekly{mo_th, "18:00"}, at(2024, 1, 1, 19, 0), at(2024, 1, 4, 18, 0)},
      {"weekly, Thursday after", Weekly{mo_th, "18:00"}, at(2024, 1, 4, 19, 0), at(2024, 1, 8, 18, 0)},
      {"weekly, the only day passed", Weekly{{Weekday::Mo}, "18:00"}, at(2024, 1, 1, 19, 0), at(2024, 1, 8, 18, 0)},
      {"weekly, no days is daily", Weekly{{}, "18:00"}, at(2024, 1, 6, 19, 0), at(2024, 1, 7, 18, 0)},
      {"weekly, before 1970", Weekly{{Weekday::Th}, "0:00"}, at(1969, 12, 31, 12, 0), at(1970, 1, 1, 0, 0)},
      {"hourly 0 is one hour", Hourly{0}, at(2024, 1, 1, 10, 20, 30, 456), at(2024, 1, 1, 11, 20, 30, 456)},
      {"hourly at most a week", Hourly{200}, at(2024, 1, 1, 10, 0), at(2024, 1, 8, 10, 0)},
      {"hourly 5", Hourly{5}, at(2024, 1, 1, 22, 0), at(2024, 1, 2, 3, 0)},
      {"an unreadable time", Daily{"noon"}, at(2024, 1, 1, 10, 0), std::nullopt},
      {"an unreadable weekly time", Weekly{{}, "25:00"}, at(2024, 1, 1, 10, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = next_after(c.schedule, LocalDateTime{c.now});
    ASSERT_EQ(next.has_value(), c.next.has_value());
    if (next) {
      EXPECT_EQ(next->ms, *c.next);
    }
  }
}

class NextRunAt : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    if (old) saved_ = old;
    // New York's rules, spelled out so no zone database is needed: clocks go forward 02:00 -> 03:00
    // on the second Sunday of March and back 02:00 -> 01:00 on the first Sunday of November.
    zone("EST5EDT,M3.2.0,M11.1.0");
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static void zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(NextRunAt, ConvertsLocalTimesWithTheZonesRules) {
  // Winter: local is UTC-5.
  EXPECT_EQ(next_run_at(Daily{"09:00"}, at(2024, 1, 3, 12, 0)), at(2024, 1, 3, 14, 0));
  // Summer: local is UTC-4, and the milliseconds of now carry through an hourly schedule.
  EXPECT_EQ(next_run_at(Hourly{1}, at(2024, 7, 1, 12, 0, 0, 250)), at(2024, 7, 1, 13, 0, 0, 250));
  // 02:30 does not exist on 2024-03-10: an hour later, 03:30 EDT.
  EXPECT_EQ(next_run_at(Daily{"02:30"}, at(2024, 3, 10, 5, 0)), at(2024, 3, 10, 7, 30));
  // 01:30 happens twice on 2024-11-03: the first, still EDT.
  EXPECT_EQ(next_run_at(Daily{"01:30"}, at(2024, 11, 3, 4, 0)), at(2024, 11, 3, 5, 30));
  // ... but computed at 01:20 of the second pass (EST), the first 01:30 is behind: the later one.
  EXPECT_EQ(next_run_at(Daily{"01:30"}, at(2024, 11, 3, 6, 20)), at(2024, 11, 3, 6, 30));
  // At 01:40 of the second pass both are behind: tomorrow's.
  EXPECT_EQ(next_run_at(Daily{"01:30"}, at(2024, 11, 3, 6, 40)), at(2024, 11, 4, 6, 30));
  EXPECT_EQ(next_run_at(Weekdays{"7:61"}, at(2024, 1, 3, 12, 0)), std::nullopt);
}

TEST_F(NextRunAt, ATimeStillMissingAnHourAfterAGapHasNoRun) {
  // Clocks jump two hours, 01:00 -> 03:00, on the last Sunday of March.
  zone("XST0XDT-2,M3.5.0/1,M10.5.0/3");
  EXPECT_EQ(next_run_at(Daily{"01:30"}, at(2024, 3, 31, 0, 0)), std::nullopt);
  EXPECT_EQ(next_run_at(Daily{"02:30"}, at(2024, 3, 31, 0, 0)), at(2024, 3, 31, 1, 30));  // 03:30 local
}

}  // namespace
}  // namespace quorbelin::scheduled
