/*
 * Drives the scheduled task rows through the store's public calls and checks them from two sides:
 * what the store returns, and what a second, raw connection finds in the file. The raw connection
 * also plants damage that the store would not write itself. The fixture gives each test an empty
 * store in a directory of its own and collects error log lines, which show whether unreadable rows
 * were reported. Between them the tests cover saving, refusals, the five-run history, skipped
 * runs, removal and damaged rows.
 */
#include "persistence/scheduled.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/uuid.h"
#include "persistence/store.h"
#include "persistence/test_support.h"
#include "system/time.h"

namespace quorbelin::persistence {
namespace {

using testing::rows;
using testing::scalar;
using testing::TempDir;
using ::quorbelin::scheduled::Daily;
using ::quorbelin::scheduled::Hourly;
using ::quorbelin::scheduled::RunOutcome;
using ::quorbelin::scheduled::ScheduledRun;

// A task that passes every check as it stands, so a test changes just the fields it is about.
ScheduledTask task(std::string id, int64_t created_at = 1) {
  return ScheduledTask{.id = std::move(id), .name = "Nightly", .prompt = "Run the tests", .schedule = Daily{"03:00"},
                       .created_at = created_at};
}

class ScheduledRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
    // Set after the store has opened, so the line counts in the tests start from there.
    logging::set_sink(errors_);
  }
  // The sink is set for the whole process, so it is taken out again before the next test.
  void TearDown() override { logging::set_sink(nullptr); }

  SQLite::Database db() { return testing::raw(dir_ / kDatabaseFile); }
  // A refusal marks the test as failed but does not stop it; the caller then gets an empty task.
  ScheduledTask saved(ScheduledTask t) {
    auto s = store_->save_scheduled_task(std::move(t));
    EXPECT_TRUE(s) << s.error();
    return s ? *s : ScheduledTask{};
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<testing::LogLines> errors_ = std::make_shared<testing::LogLines>(logging::LogLevel::Error);
};

// The next run is reckoned on the engine's wall clock, the one the due pass reads.
TEST_F(ScheduledRows, TheNextRunFollowsTheEnginesWallClock) {
  clock::testing::Manual time;
  constexpr int64_t kLater = 1'900'000'000'000;  // in 2030
  time.set_wall_ms(kLater);
  ScheduledTask later = saved(task("later"));
  ASSERT_TRUE(later.next_run_at);
  EXPECT_GT(*later.next_run_at, kLater);
  // Two daily runs are 24 hours apart; the extra hour covers a day on which the clocks go back.
  EXPECT_LE(*later.next_run_at, kLater + 25 * 3600 * 1000);
}

TEST_F(ScheduledRows, SavingAssignsAnIdComputesTheNextRunAndKeepsTheCreationTime) {
  int64_t before = static_cast<int64_t>(system::time::now_ms());
  // An id of two spaces counts as blank, so the store has to replace it with a UUID.
  ScheduledTask first = task("  ", 100);
  first.name = " Nightly ";
  first.project_id = "p";
  first.model = "m";
  first.last_run_at = 5;
  ScheduledTask s = saved(first);
  EXPECT_TRUE(uuid::is_uuid(s.id)) << s.id;
  ASSERT_TRUE(s.next_run_at);
  EXPECT_GT(*s.next_run_at, before);
  EXPECT_LE(*s.next_run_at, before + 25 * 3600 * 1000);
  EXPECT_EQ(s.name, " Nightly ");

  // Saving under the same id takes the update path: one row remains, with its model cleared to
  // NULL and no next run time because the task is disabled. The creation time stays 100 in the row
  // although 999 was passed in.
  ScheduledTask again = s;
  again.created_at = 999;
  again.enabled = false;
  again.schedule = Hourly{2};
  again.model.reset();
  ScheduledTask s2 = saved(again);
  EXPECT_EQ(s2.next_run_at, std::nullopt);
  EXPECT_EQ(s2.created_at, 999);  // returned as given

  auto db = this->db();
  EXPECT_EQ(rows(db, "SELECT name, schedule, project_id, agent, model, access_mode, enabled, last_run_at, next_run_at, "
                     "created_at FROM scheduled_tasks"),
            std::vector<std::string>{R"( Nightly |{"type":"hourly","intervalHours":2}|p|claude|NULL|full-access|0|5|NULL|100)"});
  auto listed = store_->scheduled_tasks();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].schedule, (::quorbelin::scheduled::Schedule{Hourly{2}}));
  EXPECT_EQ(listed[0].created_at, 100);
}

TEST_F(ScheduledRows, RefusalsComeInOrderAndWriteNothing) {
  struct Case {
    std::string name, prompt;
    bool enabled;
    std::string time;
    const char* refusal;
  };
  // Each case breaks the rule it names and, in the first two, a later one as well, so the refusal
  // shows which check comes first. The last is disabled and still refused, because the time is
  // checked either way.
  const Case cases[] = {
      {" ", " ", true, "9:00", "A scheduled task needs a name"},
      {"n", "\t", true, "bad", "A scheduled task needs a prompt"},
      {"n", "p", true, "24:00", "The schedule needs a time of day, as HH:MM"},
      {"n", "p", false, "9", "The schedule needs a time of day, as HH:MM"},
  };
  for (const auto& c : cases) {
    ScheduledTask t = task("t");
    t.name = c.name;
    t.prompt = c.prompt;
    t.enabled = c.enabled;
    t.schedule = Daily{c.time};
    EXPECT_EQ(store_->save_scheduled_task(t), fail(c.refusal));
  }
  auto db = this->db();
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM scheduled_tasks"), 0);
}

TEST_F(ScheduledRows, RunsAreKeptFiveNewestFirstTiesGoingToTheLaterOne) {
  saved(task("t"));
  // Five runs fill the history, given out of time order to show that it is sorted by start time
  // and not by arrival.
  for (int64_t at : {10, 60, 20, 50, 30}) ASSERT_TRUE(store_->scheduled_task_ran("t", at, 1000, fmt::format("thread-{}", at)));
  // The sixth run pushes out the oldest, the one at 10. It shares its time with an earlier run at
  // 60 and is listed before it, having been recorded later.
  ASSERT_TRUE(store_->scheduled_task_ran("t", 60, std::nullopt, std::unexpected<std::string>("no agent")));

  auto listed = store_->scheduled_tasks();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].last_run_at, 60);
  EXPECT_EQ(listed[0].next_run_at, std::nullopt);
  EXPECT_EQ(listed[0].recent_runs,
            (std::vector<ScheduledRun>{{.at = 60, .outcome = RunOutcome::Failed, .detail = "no agent"},
                                       {.at = 60, .thread_id = "thread-60", .outcome = RunOutcome::Started},
                                       {.at = 50, .thread_id = "thread-50", .outcome = RunOutcome::Started},
                                       {.at = 30, .thread_id = "thread-30", .outcome = RunOutcome::Started},
                                       {.at = 20, .thread_id = "thread-20", .outcome = RunOutcome::Started}}));
  auto db = this->db();
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM scheduled_task_runs"), 5);
}

TEST_F(ScheduledRows, ASkippedRunIsRecordedAtTheMissedTime) {
  ScheduledTask t = saved(task("t"));
  // The run is dated by the time stored when the task was saved; 777 replaces that time only
  // afterwards.
  ASSERT_TRUE(store_->scheduled_task_skipped("t", 777));
  int64_t before = static_cast<int64_t>(system::time::now_ms());
  // Passing no next time empties the column, which sets up the next call: with nothing stored, the
  // skipped run takes the current time.
  ASSERT_TRUE(store_->scheduled_task_ran("t", 5, std::nullopt, std::string("th")));
  ASSERT_TRUE(store_->scheduled_task_skipped("t", std::nullopt));  // no time stored: now

  // Newest first by time: the missed time lies ahead of now, the run at 5 long before.
  auto runs = store_->scheduled_tasks().at(0).recent_runs;
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (ScheduledRun{.at = *t.next_run_at, .outcome = RunOutcome::Skipped,
                                   .detail = "Its time went by more than a day ago"}));
  EXPECT_GE(runs[1].at, before);
  EXPECT_EQ(runs[1].outcome, RunOutcome::Skipped);
  EXPECT_EQ(runs[2].thread_id, "th");
  // Still 5 after the later skip, which does not count as a run.
  EXPECT_EQ(store_->scheduled_tasks().at(0).last_run_at, 5);
}

TEST_F(ScheduledRows, RecordingARunOfARemovedTaskFailsAndWritesNoRun) {
  saved(task("t"));
  ASSERT_TRUE(store_->scheduled_task_ran("t", 1, 2, std::string("th")));
  ASSERT_TRUE(store_->remove_scheduled_task("t"));
  // Removing a task that is already gone succeeds.
  ASSERT_TRUE(store_->remove_scheduled_task("t"));
  EXPECT_EQ(store_->scheduled_task_ran("t", 3, 4, std::string("th")), fail("The scheduled task no longer exists"));
  EXPECT_EQ(store_->scheduled_task_skipped("t", 4), fail("The scheduled task no longer exists"));
  auto db = this->db();
  // Zero shows two things: the removal took the earlier run with it, and neither refused call left
  // one behind.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM scheduled_task_runs"), 0);
}

// One damaged row must not hide every task from the person and from the runner.
TEST_F(ScheduledRows, ListingSkipsOnlyATaskWhoseScheduleDoesNotRead) {
  // Saved out of order, so the listing has to sort by creation time to put `early` before `late`.
  saved(task("late", 30));
  saved(task("early", 10));
  saved(task("broken", 20));
  {
    auto db = this->db();
    // The text is valid JSON, but its type is not one that a schedule can have.
    db.exec(R"(UPDATE scheduled_tasks SET schedule = '{"type":"monthly"}' WHERE id = 'broken')");
  }
  std::vector<std::string> ids;
  for (const auto& t : store_->scheduled_tasks()) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"early", "late"}));
  ASSERT_EQ(errors_->lines().size(), 1u);
  EXPECT_NE(errors_->lines()[0].find("broken"), std::string::npos) << errors_->lines()[0];

  {
    auto db = this->db();
    // An unknown agent fails while the rows are being read, unlike a bad schedule, so the whole
    // listing comes back empty.
    db.exec("UPDATE scheduled_tasks SET agent = 'robot' WHERE id = 'late'");
  }
  EXPECT_TRUE(store_->scheduled_tasks().empty());
  // That listing failed before it parsed any schedule, so `broken` is not logged a second time:
  // one line from each listing makes two.
  ASSERT_EQ(errors_->lines().size(), 2u);
  EXPECT_THAT(errors_->lines()[1], ::testing::HasSubstr(": scheduled tasks could not be read: Database error: "));
}

}  // namespace
}  // namespace quorbelin::persistence
