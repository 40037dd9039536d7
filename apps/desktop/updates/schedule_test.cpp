#include "updates/schedule.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "system/test_support.h"

namespace quorbelin::desktop::updates::schedule {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The loop on a clock of the test's own: every sleep moves the clock on by its length, and `at`
// lets the test act at a given minute (a person's check, a clock set back).
struct Schedule {
  Updates updates;
  App app;
  Updates::Time now{std::chrono::hours(1000)};
  Updates::Time start = now;
  uint32_t setting = 10;
  std::vector<int64_t> checks;  // seconds after the start at which checks began
  std::function<void(int64_t second)> at = [](int64_t) {};
  std::function<void()> body = [] {};

  void loop_for(minutes length) {
    app.origin.now = [this] { return now; };
    Loop loop{
        .minutes = [this] { return setting; },
        .sleep = [&](seconds s) {
          now += s;
          at(std::chrono::duration_cast<seconds>(now - start).count());
          return now - start < length;
        },
        .check = [this] {
          checks.push_back(std::chrono::duration_cast<seconds>(now - start).count());
          updates.check(app, false);  // no host: it fails quietly, having stamped its start
          body();
        },
    };
    run(updates, app, loop);
  }
};

TEST(UpdateSchedule, ChecksAtTheClampedIntervalAfterAFirstWait) {
  struct Case {
    uint32_t setting;
    int64_t every;
  } cases[] = {{0, 600}, {5, 600}, {10, 600}, {30, 1800}, {1440, 3600}};
  for (const Case& c : cases) {
    Schedule r;
    r.app.origin.host = "http://127.0.0.1:" + std::to_string(system::testing::free_port());
    r.setting = c.setting;
    r.loop_for(minutes(150));
    ASSERT_GE(r.checks.size(), 2u) << c.setting;
    EXPECT_EQ(r.checks[0], 30);
    for (size_t i = 1; i < r.checks.size(); ++i) EXPECT_EQ(r.checks[i] - r.checks[i - 1], c.every) << c.setting;
  }
}

TEST(UpdateSchedule, APersonsCheckPostponesAndAClockSetBackBringsItForward) {
  Schedule r;
  r.app.origin.host = "http://127.0.0.1:" + std::to_string(system::testing::free_port());
  bool set_back = false;
  r.at = [&](int64_t second) {
    if (second == 30 + 5 * 60) r.updates.check(r.app, true);           // 5 minutes before the next one
    if (second == 30 + 32 * 60 && !set_back) r.now -= minutes(10), set_back = true;  // the clock set back
  };
  r.loop_for(minutes(40));
  // 30 s: first; the person's check at 5:30 moves the next to 15:30, then 25:30; when the clock
  // goes back from 32:30 to 22:30, before that last start, the same look checks.
  EXPECT_EQ(r.checks, (std::vector<int64_t>{30, 930, 1530, 1350, 1950}));
}

TEST(UpdateSchedule, ALongCheckIsNotOverlappedAndAThrowingOneIsLogged) {
  Schedule r;
  r.app.origin.host = "http://127.0.0.1:" + std::to_string(system::testing::free_port());
  int calls = 0;
  r.body = [&] {
    if (++calls == 1) r.now += minutes(20);  // a slow download
    if (calls == 2) throw std::runtime_error("broken");
  };
  system::testing::capture_logs();
  r.loop_for(minutes(45));
  // After the 20-minute check the next look comes a minute later, and its check is due at once.
  ASSERT_GE(r.checks.size(), 3u);
  EXPECT_EQ(r.checks[0], 30);
  EXPECT_EQ(r.checks[1], 30 + 20 * 60 + 60);
  EXPECT_EQ(r.checks[2], r.checks[1] + 600);
  bool logged = false;
  for (const auto& line : system::testing::captured_logs()) logged |= line.message == "update check stopped";
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace quorbelin::desktop::updates::schedule
