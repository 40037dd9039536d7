#include "logging/core/log.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "logging/app_log.h"
#include "logging/debug_log.h"
#include "logging/setup.h"
#include "logging/test_support.h"
#include "logging/thread_log.h"

namespace quorbelin::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::Capture;
using testing::Captured;
using testing::lines_of;
using ::testing::MatchesRegex;
using testing::TempDir;

constexpr std::string_view kTarget = "quorbelin_server::logging::report";

TEST(Facade, ScrubsEveryTextAndFiltersByTheMaximumLevel) {
  log_info(kTarget, "dropped: no sink yet");
  EXPECT_FALSE(enabled(LogLevel::Error));
  auto capture = std::make_shared<Capture>();
  set_sink(capture);

  log_info(kTarget, "wrote a chat's report: {}", "/tmp/x");
  log_warning(kTarget, "login failed for {}", "https://anna:hunter2@example.com");
  log(LogLevel::Off, kTarget, "never");
  set_max_level(LogLevel::Warning);
  log_info(kTarget, "too detailed");
  log_error(kTarget, "{}", std::string(4010, 'x'));

  ASSERT_EQ(capture->records.size(), 3u);
  EXPECT_EQ(capture->records[0],
            (Captured{LogLevel::Info, std::string(kTarget), "wrote a chat's report: /tmp/x"}));
  EXPECT_EQ(capture->records[1].text, "login failed for https://[REDACTED]@example.com");
  EXPECT_EQ(capture->records[2].text, fmt::format("{}…(+10 chars)", std::string(4000, 'x')));
  set_sink(nullptr);
}

TEST(AppLog, WritesMainLogFilteredByTheApplicationLevel) {
  TempDir launch;
  set_sink(app_log(launch.path()));
  log_warning("quorbelin_lib", "system tray unavailable, closing the window quits: {}", "no tray");
  log_debug("quorbelin_lib", "below info");
  debug_log::set_app_level(LogLevel::Warning);
  log_info("quorbelin_lib", "scheduled task started: {}", "nightly");
  log_error("quorbelin_lib", "panic: token=abcdefgh");
  ASSERT_TRUE(flush_logs());

  EXPECT_THAT(
      lines_of(launch.path() / "main.log"),
      ElementsAre(
          MatchesRegex(
              R"([0-9]{4}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9]{3} \[warning\] system tray unavailable, )"
              R"(closing the window quits: no tray)"),
          MatchesRegex(R"(.{23} \[error\] panic: token=\[REDACTED\])")));
  EXPECT_EQ(testing::mode_of(launch.path() / "main.log"), 0600u);
  set_sink(nullptr);
}

TEST(AppLog, AnyThreadLogsWholeLinesAndTheFileRotates) {
  TempDir launch;
  set_sink(app_log(launch.path(), 4096));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) log_info("quorbelin_server::threads::ops", "thread {} line {:03}", t, i);
    });
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(flush_logs());

  size_t lines = 0;
  for (const char* name :
       {"main.log", "main.1.log", "main.2.log", "main.3.log", "main.4.log", "main.5.log"}) {
    for (const auto& line : lines_of(launch.path() / name)) {
      EXPECT_THAT(line, MatchesRegex(R"(.{23} \[info\] thread [0-9] line [0-9]{3})"));
      ++lines;
    }
  }
  EXPECT_TRUE(fs::exists(launch.path() / "main.5.log"));
  // Six files of about 4 KiB hold the newest lines; the oldest went with the sixth rotation.
  EXPECT_GT(lines, 6 * 4096 / 60u);
  EXPECT_LT(lines, 800u);
  set_sink(nullptr);
}

TEST(Setup, HandsEachSettingToItsLog) {
  TempDir launch;
  start_logs(launch.path());
  set_levels({.app = LogLevel::Warning,
              .window = LogLevel::Error,
              .agents = LogLevel::Trace,
              .imports = LogLevel::Off,
              .threads = LogLevel::Info});
  EXPECT_EQ(debug_log::AGENT_LOG.level(), LogLevel::Trace);
  EXPECT_EQ(debug_log::WINDOW_LOG.level(), LogLevel::Error);
  EXPECT_EQ(debug_log::IMPORT_LOG.level(), LogLevel::Off);
  EXPECT_EQ(thread_log::THREAD_LOG.level(), LogLevel::Info);
  EXPECT_EQ(max_level(), LogLevel::Warning);
  EXPECT_FALSE(debug_log::app_logs(LogLevel::Info));

  debug_log::WINDOW_LOG.send(LogLevel::Error, "", {}, Body{Body::Kind::Text, "from the page"});
  debug_log::IMPORT_LOG.send(LogLevel::Error, "", {}, Body{Body::Kind::Text, "imports are off"});
  ASSERT_TRUE(flush_logs());
  EXPECT_THAT(lines_of(launch.path() / "window.log"),
              ElementsAre(MatchesRegex(R"(.{23} \[error\] from the page)")));
  EXPECT_FALSE(fs::exists(launch.path() / "imports.log"));
}

TEST(LogLevel, JsonNames) {
  EXPECT_EQ(json::json_name(LogLevel::Warning), "warning");
  EXPECT_EQ(json::parse_enum<LogLevel>("trace"), LogLevel::Trace);
  EXPECT_EQ(
      json::enum_from_text<LogLevel>("warn"),
      Result<LogLevel>(fail("unknown variant `warn`, expected one of `off`, `error`, `warning`, `info`, "
                            "`debug`, `trace`")));
}

}  // namespace
}  // namespace quorbelin::logging
