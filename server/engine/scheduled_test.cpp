// Scheduled tasks on a real engine: a real SQLite store in a temporary data folder, projects in real
// folders, and a fake agent program (a shell script configured through the settings' agent paths,
// read by the test parser) that answers at once, or stays in its reply to hold its project busy.
// Each pass runs at a wall time set on the engine's test clock, in New York's time zone.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>

#include "base/clock.h"
#include "engine/access.h"
#include "engine/test_engine.h"
#include "logging/test_support.h"
#include "orchestration/output/ingest/read.h"
#include "orchestration/output/ingest/test_parser.h"
#include "orchestration/runner.h"
#include "persistence/database.h"
#include "persistence/store.h"
#include "provider/mcp/relay.h"
#include "scheduled/next_run.h"
#include "workspace/test_repo.h"

namespace quorbelin::scheduled {
namespace {

using namespace std::chrono_literals;
using namespace orchestration::output::events;
using logging::testing::Captured;
using provider::types::AgentKind;
using threads::types::AccessMode;
using threads::types::Thread;
namespace fs = std::filesystem;
namespace sp = system::process;
using quorbelin::testing::eventually;
using quorbelin::testing::SeenEvents;

// Equal to the pass's own limit for late tasks, so kNow - kDay sits exactly on the boundary
// between running and skipping.
constexpr int64_t kDay = 86'400'000;
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kMinute = 60'000;
constexpr std::string_view kTarget = "quorbelin_server::scheduled";

// UTC date and time as milliseconds since the Unix epoch.
int64_t utc(int y, int mo, int d, int h, int mi) {
  // Value-initialised, so seconds stay 0 and the daylight-saving flag says standard time; the
  // fields below set the rest.
  struct tm t {};
  // struct tm counts years from 1900 and months from 0: 2024-01 is stored as 124 and 0.
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  // timegm reads the fields as UTC whatever TZ says, where mktime would apply the zone the fixture
  // sets. It gives seconds, hence the factor of 1000.
  return static_cast<int64_t>(timegm(&t)) * 1000;
}

// Wednesday 2024-01-10, 09:20 in New York (EST, UTC-5).
const int64_t kNow = utc(2024, 1, 10, 14, 20);
// 14:00 UTC is 09:00 in New York. At kNow, 09:20, today's nine o'clock has gone by, so a daily
// task for 09:00 comes next on the 11th.
const int64_t kTomorrowAtNine = utc(2024, 1, 11, 14, 0);

// Answers every message and stays alive; a message with "hold" starts a reply that never ends.
constexpr std::string_view kAgent = R"(while IFS= read -r line; do
  case "$line" in
    *hold*) echo '{"items":[{"text":"working"}]}' ;;
    *) echo '{"items":[{"text":"ok"},{"replyEnded":true}]}' ;;
  esac
done)";

// Tests add tasks, place their due times directly in the database, run passes at a chosen wall
// time and read the results back through the server. The order of the data members at the end
// matters: it decides what is set up before the engine starts and what outlives it.
class ScheduledTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine.server);
    provider::mcp::relay::ready_wait_ms = 20000;
    auto& services = runner().services;
    // Sends the agent's output through the test parser, which understands the JSON lines kAgent
    // echoes. The short 300 ms waits keep the end of a process from slowing the tests.
    services.read_output = [](orchestration::Turn turn, sp::Child child, sp::Fd out, std::future<std::string> tail) {
      orchestration::output::ingest::read::ingest(
          std::move(turn), std::move(child), std::move(out), std::move(tail),
          {.kill_grace = 300ms, .keep_open = 300ms, .parse = orchestration::output::ingest::testing::parse_items});
    };
    // Turns run with no hooks: this replacement returns an empty list whatever the settings or
    // plugins hold.
    services.run_hooks = [](const settings::Settings&, const plugins::turn_hooks::HookContext&) {
      return std::vector<std::string>{};
    };
    fs::path script = programs / "claude";
    // The script must answer --version and exit before it reaches the read loop, which would
    // otherwise wait on standard input. Any other start goes into kAgent's loop and lives until
    // its input closes or it is killed.
    system::testing::write_file(script, fmt::format("#!/bin/bash\nif [ \"$1\" = --version ]; then echo 1.4.0; exit 0; fi\n{}\n", kAgent));
    // A newly written file has no execute permission, and the engine has to launch this one as a
    // program.
    fs::permissions(script, fs::perms::owner_all);
    // Title generation is off, so the titles the tests compare come from the first message or the
    // task's name and not from the fake agent.
    ASSERT_TRUE(store().update_settings([&](settings::Settings& s) {
      s.tokens.generate_titles = false;
      s.agent_paths[AgentKind::Claude] = script.string();
    }));
    // Set last, so that what the steps above log is not captured.
    logging::set_sink(logs);
  }
  // Turns with "hold" do not end by themselves, so each running one is stopped first. The fake
  // agent also stays alive after a finished reply, so idle processes are retired again on each
  // try: a turn may become idle only after an earlier try. The fixture's folders go once the turn
  // table is empty.
  void TearDown() override {
    logging::set_sink(nullptr);
    for (const auto& id : runner().running()) server().stop_turn(id, false);
    EXPECT_TRUE(eventually([&] {
      runner().retire_all_idle();
      return runner().turns.lock()->empty();
    }));
  }

  Server& server() { return *engine.server; }
  orchestration::Runner& runner() { return quorbelin::testing::EngineAccess::runner(server()); }
  persistence::Store& store() { return quorbelin::testing::EngineAccess::store(server()); }

  // Saves a task created at `created_at` and sets its next run (none: absent) behind the store's back.
  std::string add(std::string name, std::optional<int64_t> next, ScheduledTask shape = {}) {
    // The name parameter replaces whatever name the shape carries, and a shape without a prompt
    // gets one that does not contain "hold", so its reply ends at once.
    shape.name = std::move(name);
    if (shape.prompt.empty()) shape.prompt = "Look at the logs";
    // An hourly schedule with an interval of 0 counts as "no schedule given" and becomes daily at
    // nine. A test that wants an hourly task must pass a real interval, such as Hourly{2}.
    if (std::holds_alternative<Hourly>(shape.schedule) && std::get<Hourly>(shape.schedule).interval_hours == 0)
      shape.schedule = Daily{"09:00"};
    // Each task is created one step later than the one before it, and the tests expect a pass to
    // list its starts in the order the tasks were added.
    shape.created_at = ++created;
    auto saved = server().save_scheduled_task(shape);
    EXPECT_TRUE(saved) << saved.error();
    if (!saved) return "";
    // Written after the save, so the due time is the test's own, whatever the save put there.
    set_next(saved->id, next);
    return saved->id;
  }
  // A connection of its own, as another program would open it, waiting while the engine writes.
  SQLite::Database database() {
    return SQLite::Database((engine.dir / "data" / persistence::kDatabaseFile).string(), SQLite::OPEN_READWRITE, 10'000);
  }
  void set_next(const std::string& id, std::optional<int64_t> next) {
    auto db = database();
    SQLite::Statement update(db, "UPDATE scheduled_tasks SET next_run_at = ?2 WHERE id = ?1");
    update.bind(1, id);
    // bind with an index alone binds NULL, which reads back as no next run, and such a task is not
    // due at any time.
    if (next) update.bind(2, *next);
    else update.bind(2);
    update.exec();
  }
  // The connection closes after the statement, but a trigger made this way is part of the
  // database's schema, so it also fires for the engine's own connection until it is dropped.
  void sql(const std::string& text) { database().exec(text); }

  ScheduledTask task(const std::string& id) {
    for (auto& t : server().list_scheduled_tasks())
      if (t.id == id) return t;
    // A missing id fails the test but still returns an empty task, so the caller's further checks
    // run against default values.
    ADD_FAILURE() << "no task " << id;
    return {};
  }
  // One pass with the engine's wall clock at `wall`.
  std::vector<std::string> pass_at(int64_t wall) {
    // The pass reads the clock once at its start, so due times, lateness and recorded run times
    // are all measured from `wall`. The manual clock lives only for this call.
    clock::testing::Manual time;
    time.set_wall_ms(wall);
    return server().run_due_scheduled_tasks();
  }
  // An unknown thread gives an empty one, so comparisons fail with a message; check that messages
  // is not empty before using front().
  Thread thread(const std::string& id) { return store().thread(id).value_or(Thread{}); }
  std::vector<Captured> scheduled_logs() {
    std::vector<Captured> out;
    // Keeps just the lines of the scheduler's log target, since turns and chats started by a pass
    // may log as well.
    for (auto& r : logs->taken())
      if (r.target == kTarget) out.push_back(r);
    return out;
  }
  std::vector<Thread> all_threads() { return server().list_threads(); }

  // New York's rules, spelled out so that no zone database is needed; set before the engine's
  // threads start (the environment is not to be changed under a thread that reads it) and put back
  // once the engine has gone.
  struct Zone {
    // Empty when TZ was not set at all, so that the destructor removes the variable again instead
    // of leaving it set.
    std::optional<std::string> saved;
    Zone() {
      if (const char* old = getenv("TZ")) saved = old;
      // A POSIX rule: five hours behind UTC, with daylight time from the second Sunday of March to
      // the first Sunday of November. The tests' January dates fall in standard time.
      setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
      // The C library keeps its own copy of the zone, so it must be told to read TZ again after
      // each change.
      tzset();
    }
    ~Zone() {
      if (saved) setenv("TZ", saved->c_str(), 1);
      else unsetenv("TZ");
      tzset();
    }
  } zone;
  // A struct only so that the call runs while the members are built, ahead of the engine declared
  // below.
  struct GitHome {
    GitHome() { workspace::testing::isolate_git(); }
  } git_home;
  std::shared_ptr<SeenEvents> seen = std::make_shared<SeenEvents>();
  // Members are built in the order they are declared and destroyed in reverse. The zone, the git
  // set-up and the event list must stay above this line: the engine starts with them in place and
  // is gone before they are undone.
  quorbelin::testing::TestEngine engine{SeenEvents::recorder(seen)};
  system::testing::TempDir programs;
  std::shared_ptr<logging::testing::Capture> logs = std::make_shared<logging::testing::Capture>();
  int64_t created = 0;
};

// One pass over eight tasks checks the edges. Lateness is compared with "greater than", so a task
// exactly a day late runs and one a millisecond later is skipped; a task due at this very
// millisecond runs. The two-hour task, 50 minutes late, is next due at kNow + 2 h and not at 70
// minutes from now.
TEST_F(ScheduledTasks, APassStartsWhatIsDueSkipsWhatIsADayLateAndLeavesTheRestUnrecorded) {
  enum class Expect { Nothing, Started, Skipped };
  struct Case {
    std::string name;
    std::optional<int64_t> next;  // its "nextRunAt" before the pass
    bool enabled;
    Schedule schedule;
    Expect expect;
    std::optional<int64_t> next_after;  // its "nextRunAt" after the pass
  } cases[] = {
      {"exactly a day late", kNow - kDay, true, Daily{"09:00"}, Expect::Started, kTomorrowAtNine},
      {"a day and a millisecond late", kNow - kDay - 1, true, Daily{"09:00"}, Expect::Skipped, kTomorrowAtNine},
      {"disabled", kNow - kMinute, false, Daily{"09:00"}, Expect::Nothing, kNow - kMinute},
      {"without a next run", std::nullopt, true, Daily{"09:00"}, Expect::Nothing, std::nullopt},
      {"a millisecond ahead", kNow + 1, true, Daily{"09:00"}, Expect::Nothing, kNow + 1},
      // Next times count from the pass, not from the missed time.
      {"daily at nine, run at twenty past", kNow - 20 * kMinute, true, Daily{"09:00"}, Expect::Started, kTomorrowAtNine},
      {"every two hours, run late", kNow - 50 * kMinute, true, Hourly{2}, Expect::Started, kNow + 2 * kHour},
      {"due this very millisecond", kNow, true, Weekdays{"9:20"}, Expect::Started, utc(2024, 1, 11, 14, 20)},
  };
  // ids[i] belongs to cases[i]; the checks after the pass rely on the two staying in step.
  std::vector<std::string> ids, expected_names;
  for (const auto& c : cases) {
    ids.push_back(add(c.name, c.next, {.schedule = c.schedule, .enabled = c.enabled}));
    if (c.expect == Expect::Started) expected_names.push_back(c.name);
  }

  EXPECT_EQ(pass_at(kNow), expected_names);

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ScheduledTask t = task(ids[i]);
    // Tasks that were not acted on must keep the value they had, including an absent one; started
    // and skipped ones must have moved on.
    EXPECT_EQ(t.next_run_at, c.next_after);
    switch (c.expect) {
      case Expect::Nothing:
        EXPECT_TRUE(t.recent_runs.empty());
        EXPECT_EQ(t.last_run_at, std::nullopt);
        break;
      case Expect::Skipped:
        ASSERT_EQ(t.recent_runs.size(), 1u);
        // A skipped run is dated with the time it missed, not with the time of the pass, and has
        // no chat.
        EXPECT_EQ(t.recent_runs[0], (ScheduledRun{.at = *c.next, .thread_id = std::nullopt, .outcome = RunOutcome::Skipped,
                                                  .detail = "Its time went by more than a day ago"}));
        // A skip is listed among the runs but does not count as the task having run.
        EXPECT_EQ(t.last_run_at, std::nullopt);
        break;
      case Expect::Started: {
        ASSERT_EQ(t.recent_runs.size(), 1u);
        const ScheduledRun& run = t.recent_runs[0];
        // A started run is dated with the pass, so a task due 50 minutes ago still shows kNow.
        EXPECT_EQ(run.at, kNow);
        EXPECT_EQ(run.outcome, RunOutcome::Started);
        EXPECT_EQ(run.detail, std::nullopt);
        EXPECT_EQ(t.last_run_at, kNow);
        ASSERT_TRUE(run.thread_id);
        Thread started = thread(*run.thread_id);
        EXPECT_EQ(started.title, c.name);
        ASSERT_FALSE(started.messages.empty());
        EXPECT_EQ(started.messages.front()->text, "Look at the logs");
        break;
      }
    }
  }
  // The whole log of the pass: the skip is reported at Info level, and tasks that start or are
  // left alone write nothing under this target.
  EXPECT_EQ(scheduled_logs(), (std::vector<Captured>{{logging::LogLevel::Info, std::string(kTarget),
                                                      "scheduled task a day and a millisecond late missed its time; skipped"}}));
}

TEST_F(ScheduledTasks, AStartAnnouncesTheChatBeforeThePromptAndItsTitleAfter) {
  std::string id = add("Morning review", kNow - kMinute,
                       {.prompt = "Review yesterday's commits", .model = "opus", .access_mode = AccessMode::Auto});
  // Called directly, without a pass, so that neither the due time nor the recording of the run
  // plays a part.
  auto started = server().start_scheduled_task(task(id));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->title, "Morning review");
  EXPECT_EQ(started->agent, AgentKind::Claude);
  EXPECT_EQ(started->model, "opus");
  EXPECT_EQ(started->access_mode, AccessMode::Auto);
  EXPECT_EQ(started->project_id, std::nullopt);
  ASSERT_FALSE(started->messages.empty());
  EXPECT_EQ(started->messages.front()->text, "Review yesterday's commits");
  // Recording is left to the two callers, the pass and the run by hand, as each treats the outcome
  // differently.
  EXPECT_TRUE(task(id).recent_runs.empty()) << "a start records no run itself";

  std::vector<std::string> order;
  for (const auto& e : seen->of_thread(started->id)) {
    if (std::holds_alternative<ThreadCreated>(e.event)) order.push_back("created");
    // The agent's reply can start messages too, so only the one that carries the prompt is noted.
    if (auto* m = std::get_if<MessageStarted>(&e.event); m && m->message.text == "Review yesterday's commits")
      order.push_back("prompt");
    if (auto* t = std::get_if<TitleUpdated>(&e.event)) order.push_back("title " + t->title);
  }
  // The title the message itself gives comes with the message; the task's name has the last word.
  std::erase(order, "title Review yesterday's commits");
  EXPECT_EQ(order, (std::vector<std::string>{"created", "prompt", "title Morning review"}));
}

TEST_F(ScheduledTasks, ARefusedFirstMessageDeletesTheChatAndRecordsAFailedRun) {
  std::string id = add("Refused", kNow - kMinute);
  // Creating the chat still works, but storing its first message aborts, so send_message returns
  // an error and the new chat is deleted again.
  sql("CREATE TRIGGER injected BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'injected'); END");
  EXPECT_TRUE(pass_at(kNow).empty());

  ScheduledTask t = task(id);
  ASSERT_EQ(t.recent_runs.size(), 1u);
  EXPECT_EQ(t.recent_runs[0].outcome, RunOutcome::Failed);
  EXPECT_EQ(t.recent_runs[0].thread_id, std::nullopt);
  ASSERT_TRUE(t.recent_runs[0].detail);
  // Only part of the text is compared, because the store puts its own words in front of the
  // trigger's message.
  EXPECT_NE(t.recent_runs[0].detail->find("injected"), std::string::npos) << *t.recent_runs[0].detail;
  EXPECT_EQ(t.last_run_at, kNow);
  // A failed start moves the due time on like a good one, so the next pass does not try it again;
  // it waits until tomorrow at nine.
  EXPECT_EQ(t.next_run_at, kTomorrowAtNine);
  EXPECT_TRUE(all_threads().empty());

  std::vector<std::string> kinds;
  {
    // The recorder appends to this list as the engine emits, so it is read under its lock.
    std::lock_guard lock(seen->mutex);
    for (const auto& e : seen->all) kinds.emplace_back(type_name(e.event));
  }
  // No message event lies between the two: sending stores the message before it announces
  // anything, and the store refused it.
  EXPECT_EQ(kinds, (std::vector<std::string>{"threadCreated", "threadDeleted"}));
  EXPECT_EQ(scheduled_logs(), (std::vector<Captured>{{logging::LogLevel::Warning, std::string(kTarget),
                                                      "scheduled task Refused did not start: " + *t.recent_runs[0].detail}}));
}

TEST_F(ScheduledTasks, OneProjectRunsOneTaskAtATimeWhileOtherProjectsAndPlainChatsGoOn) {
  system::testing::TempDir one, other;
  auto p1 = server().add_project(one.path().string());
  auto p2 = server().add_project(other.path().string());
  ASSERT_TRUE(p1 && p2);
  // It is the prompt, not the name, that holds the project: "hold" makes the fake agent begin a
  // reply without ending it.
  std::string holding = add("holds the project", kNow - kMinute, {.prompt = "hold the project", .project_id = p1->id});
  std::string waiting = add("waits its turn", kNow - kMinute, {.project_id = p1->id});
  std::string elsewhere = add("in another project", kNow - kMinute, {.project_id = p2->id});
  std::string plain = add("without a project", kNow - kMinute);

  // The second task is passed over within the same pass, since the running turns are looked up
  // afresh for each task and the first one's turn already counts.
  EXPECT_EQ(pass_at(kNow), (std::vector<std::string>{"holds the project", "in another project", "without a project"}));
  EXPECT_TRUE(task(waiting).recent_runs.empty());
  // Waiting writes no record and leaves the due time alone, so the task is still due at the next
  // pass.
  EXPECT_EQ(task(waiting).next_run_at, kNow - kMinute);
  std::string busy = *task(holding).recent_runs.at(0).thread_id;
  EXPECT_EQ(thread(busy).project_id, p1->id);
  EXPECT_EQ(thread(*task(elsewhere).recent_runs.at(0).thread_id).project_id, p2->id);

  // Still busy 30 seconds later; a plain chat's running turn holds nothing.
  EXPECT_TRUE(pass_at(kNow + 30'000).empty());
  // Makes sure the pass above was empty because the turn still holds the project, and not because
  // the turn had ended.
  ASSERT_TRUE(runner().is_running(busy));

  server().stop_turn(busy, false);
  // The turn may end a little after stop_turn returns, and a pass before that would still find the
  // project busy.
  ASSERT_TRUE(eventually([&] { return !runner().is_running(busy); }));
  // The waiting task is now two minutes late, far from the one-day limit, so it starts; the other
  // three are next due tomorrow.
  EXPECT_EQ(pass_at(kNow + 60'000), std::vector<std::string>{"waits its turn"});
  EXPECT_EQ(thread(*task(waiting).recent_runs.at(0).thread_id).project_id, p1->id);
  (void)plain;
}

TEST_F(ScheduledTasks, ATaskWhoseProjectWasRemovedStartsAPlainChat) {
  system::testing::TempDir folder;
  auto project = server().add_project(folder.path().string());
  ASSERT_TRUE(project);
  std::string id = add("orphan", kNow - kMinute, {.project_id = project->id});
  // Removed after the task was saved with it. The start looks the project up in the settings and,
  // not finding it, creates the chat without one.
  ASSERT_TRUE(server().remove_project(project->id));
  EXPECT_EQ(pass_at(kNow), std::vector<std::string>{"orphan"});
  EXPECT_EQ(thread(*task(id).recent_runs.at(0).thread_id).project_id, std::nullopt);
}

TEST_F(ScheduledTasks, AfterTheApplicationWasClosedATaskLongMissedIsSkippedOnceAndOneRecentlyMissedRunsOnce) {
  // Monday 09:00 in New York, two days and 20 minutes before kNow and so past the limit.
  std::string long_missed = add("two days missed", utc(2024, 1, 8, 14, 0));
  // One hour before kNow is 08:20 in New York, which matches the schedule; its next run is
  // therefore 08:20 the next day, 13:20 UTC.
  std::string recent = add("an hour missed", kNow - kHour, {.schedule = Daily{"08:20"}});
  EXPECT_EQ(pass_at(kNow), std::vector<std::string>{"an hour missed"});
  // Both tasks now have due times on the 11th, so a pass half a minute later finds nothing to do.
  EXPECT_EQ(pass_at(kNow + 30'000), std::vector<std::string>{});

  ScheduledTask skipped = task(long_missed);
  // The nine o'clocks of the 8th, 9th and 10th have all gone by, yet there is one record: a task
  // holds a single due time, and the skip moves it straight past the present.
  ASSERT_EQ(skipped.recent_runs.size(), 1u);
  EXPECT_EQ(skipped.recent_runs[0].outcome, RunOutcome::Skipped);
  EXPECT_EQ(skipped.next_run_at, kTomorrowAtNine);
  ScheduledTask ran = task(recent);
  ASSERT_EQ(ran.recent_runs.size(), 1u);
  EXPECT_EQ(ran.recent_runs[0].outcome, RunOutcome::Started);
  EXPECT_EQ(ran.next_run_at, utc(2024, 1, 11, 13, 20));
  EXPECT_EQ(all_threads().size(), 1u);
}

TEST_F(ScheduledTasks, ARunWhoseRecordIsRefusedStartsOnceForItsDueTime) {
  std::string id = add("Unrecorded", kNow - kMinute);
  // Created after add(), whose own update of the due time it would refuse. From here on a run
  // cannot be recorded, so the task keeps reading as due.
  sql("CREATE TRIGGER injected BEFORE UPDATE ON scheduled_tasks BEGIN SELECT RAISE(ABORT, 'injected'); END");
  EXPECT_EQ(pass_at(kNow), std::vector<std::string>{"Unrecorded"});
  // The due time in the database is unchanged; what stops a second start is the engine's memory of
  // the due time it has acted on.
  EXPECT_TRUE(pass_at(kNow + 30'000).empty());
  EXPECT_TRUE(pass_at(kNow + 60'000).empty());
  EXPECT_EQ(all_threads().size(), 1u);
  ASSERT_FALSE(scheduled_logs().empty());
  EXPECT_EQ(scheduled_logs()[0].text, fmt::format("scheduled task {}: Database error: injected", id));

  // A new due time (the task saved again) is acted on again.
  sql("DROP TRIGGER injected");
  // The remembered due time is kNow - 1 min and the new one kNow + 1 min. As they differ, the pass
  // forgets the old entry and starts the task again.
  set_next(id, kNow + 60'000);
  EXPECT_EQ(pass_at(kNow + 90'000), std::vector<std::string>{"Unrecorded"});
  EXPECT_EQ(all_threads().size(), 2u);
}

TEST_F(ScheduledTasks, AChatWhoseTitleCannotBeStoredHasStillStarted) {
  std::string id = add("Untitled", kNow - kMinute);
  // Limited to the task's name, so the title taken from the first message is still stored and just
  // the later renaming fails.
  sql("CREATE TRIGGER injected BEFORE UPDATE OF title ON threads WHEN NEW.title = 'Untitled' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  EXPECT_EQ(pass_at(kNow), std::vector<std::string>{"Untitled"});
  ScheduledTask t = task(id);
  ASSERT_EQ(t.recent_runs.size(), 1u);
  EXPECT_EQ(t.recent_runs[0].outcome, RunOutcome::Started);
  ASSERT_TRUE(t.recent_runs[0].thread_id);
  Thread started = thread(*t.recent_runs[0].thread_id);
  EXPECT_EQ(started.title, "Look at the logs") << "the title the first message gave it";
  EXPECT_EQ(started.messages.front()->text, "Look at the logs");
  // The rename is announced only once it is stored, so clients are not shown a title the database
  // does not have.
  for (const auto& titled : seen->of<TitleUpdated>(started.id)) EXPECT_NE(titled.title, "Untitled");
  ASSERT_FALSE(scheduled_logs().empty());
  EXPECT_EQ(scheduled_logs()[0].level, logging::LogLevel::Warning);
}

TEST_F(ScheduledTasks, ARunByHandIgnoresTheScheduleAndAnswersTheChatEvenWhenItsRecordIsRefused) {
  // Disabled and without a due time: a pass would not pick this task, which shows that the run by
  // hand looks at neither.
  std::string id = add("By hand", std::nullopt, {.enabled = false});
  EXPECT_EQ(server().run_scheduled_task("no-such-task").error(), "The scheduled task no longer exists");

  sql("CREATE TRIGGER injected BEFORE UPDATE ON scheduled_tasks BEGIN SELECT RAISE(ABORT, 'injected'); END");
  auto started = server().run_scheduled_task(id);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->title, "By hand");
  // The refused update leaves no run behind, though the chat exists; the failure shows in the log
  // alone.
  EXPECT_TRUE(task(id).recent_runs.empty());
  EXPECT_EQ(scheduled_logs().at(0).text, fmt::format("scheduled task {}: Database error: injected", id));
}

}  // namespace
}  // namespace quorbelin::scheduled
