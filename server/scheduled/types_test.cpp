/*
 * Pins the JSON form of scheduled tasks and their runs in both directions. Writing is compared
 * with exact text, so a renamed key, a changed order or a dropped null fails; reading goes through
 * a table of schedules and then whole tasks, to show which values are accepted, defaulted or
 * refused.
 */
#include "scheduled/types.h"

#include <gtest/gtest.h>

#include "base/record.h"

namespace quorbelin::scheduled {
namespace {

TEST(ScheduledRecords, ATaskIsWrittenWithEveryKeyInOrder) {
  // The fields left out here, such as the project, the model and both run times, must show up as
  // null, and the empty run list as [], so the text proves that no key is skipped.
  ScheduledTask task{.id = "t1", .name = "Nightly", .prompt = "Run the tests", .schedule = Weekly{{Weekday::Mo, Weekday::Su}, "18:00"},
                     .agent = AgentKind::Codex, .access_mode = AccessMode::Auto, .enabled = false, .created_at = 42};
  EXPECT_EQ(json::to_text(task),
            R"({"id":"t1","name":"Nightly","prompt":"Run the tests","schedule":{"type":"weekly","days":["MO","SU"],"time":"18:00"},)"
            R"("projectId":null,"agent":"codex","model":null,"accessMode":"auto","enabled":false,"lastRunAt":null,)"
            R"("nextRunAt":null,"createdAt":42,"recentRuns":[]})");

  EXPECT_EQ(json::to_text(ScheduledRun{.at = 7, .thread_id = "th", .outcome = RunOutcome::Started}),
            R"({"at":7,"threadId":"th","outcome":"started","detail":null})");
  EXPECT_EQ(json::to_text(ScheduledRun{.at = 8, .outcome = RunOutcome::Skipped, .detail = "Its time went by more than a day ago"}),
            R"({"at":8,"threadId":null,"outcome":"skipped","detail":"Its time went by more than a day ago"})");
}

TEST(ScheduledRecords, Reading) {
  struct Case {
    const char* json;
    std::optional<Schedule> schedule;  // none: the read fails
  };
  // The tag may come after the other keys. Times are kept as text, so "9:30" stays without a
  // leading zero, and hour counts of 0 and 4294967295 are read unchanged; 4294967296 is one more
  // than uint32_t holds.
  const Case cases[] = {
      {R"({"time":"9:30","type":"daily"})", Daily{"9:30"}},
      {R"({"type":"weekdays","time":"08:00"})", Weekdays{"08:00"}},
      {R"({"type":"hourly","intervalHours":0})", Hourly{0}},
      {R"({"type":"hourly","intervalHours":4294967295})", Hourly{4294967295u}},
      {R"({"type":"weekly","days":[],"time":"07:00"})", Weekly{{}, "07:00"}},
      {R"({"type":"hourly","intervalHours":4294967296})", std::nullopt},
      {R"({"type":"hourly","intervalHours":-1})", std::nullopt},
      {R"({"type":"hourly","intervalHours":1.5})", std::nullopt},
      {R"({"type":"weekly","days":["mo"],"time":"07:00"})", std::nullopt},
      {R"({"type":"weekly","time":"07:00"})", std::nullopt},
      {R"({"type":"Daily","time":"07:00"})", std::nullopt},
      {R"({"time":"07:00"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = json::from_text<Schedule>(c.json);
    if (c.schedule) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.schedule);
    } else {
      EXPECT_FALSE(read);
    }
  }

  auto task = json::from_text<ScheduledTask>(
      R"({"id":"t","name":"n","prompt":"p","schedule":{"type":"daily","time":"9:00"},"agent":"gemini",
          "accessMode":"supervised","enabled":true,"createdAt":-5,"model":null,"extra":1})");
  ASSERT_TRUE(task) << task.error();
  // The agent name "gemini" is read as Antigravity. The unknown key "extra" is ignored, and the
  // absent run list and project become empty.
  EXPECT_EQ(task->agent, AgentKind::Antigravity);
  EXPECT_EQ(task->created_at, -5);
  EXPECT_TRUE(task->recent_runs.empty());
  EXPECT_EQ(task->project_id, std::nullopt);

  auto no_created = json::from_text<ScheduledTask>(
      R"({"id":"t","name":"n","prompt":"p","schedule":{"type":"daily","time":"9:00"},"agent":"codex",
          "accessMode":"auto","enabled":true})");
  EXPECT_EQ(no_created, fail("missing field `createdAt`"));
  // Enum names are matched by case: "started" is the JSON spelling, so "Started" fails.
  EXPECT_FALSE(json::from_text<ScheduledRun>(R"({"at":1,"outcome":"Started"})"));
}

}  // namespace
}  // namespace quorbelin::scheduled
