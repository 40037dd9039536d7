/*
 * Reads and writes scheduled tasks and the short history of their runs, with database failures
 * returned as results through `catching`. `prepared` touches no database: it completes and checks
 * a task, whose result is then fit for `save_task`. When a task's time comes, `task_ran` or
 * `task_skipped` moves its next run time on and passes a run to `record_run`, which inserts it and
 * trims the history. Both find out first whether the task's row still exists, so that a removed
 * task gains no new runs. `load_tasks` puts rows and history together again.
 */
#include "persistence/scheduled.h"

#include <SQLiteCpp/Statement.h>

#include "base/record.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "logging/core/log.h"
#include "persistence/codec.h"
#include "scheduled/next_run.h"
#include "system/fs.h"

namespace quorbelin::persistence::scheduled {
namespace {

using ::quorbelin::scheduled::AccessMode;
using ::quorbelin::scheduled::AgentKind;
using ::quorbelin::scheduled::RunOutcome;
using ::quorbelin::scheduled::Schedule;

constexpr std::string_view kTarget = "quorbelin_server::persistence::scheduled";
constexpr std::string_view kGone = "The scheduled task no longer exists";
// Stored as the detail of a skipped run. The day is not measured here: `task_skipped` writes this
// text whenever it is called.
constexpr std::string_view kMissed = "Its time went by more than a day ago";

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

}  // namespace

// Numbers each task's runs from the newest and keeps the numbers up to `limit`, so one query
// serves all tasks. Runs at 10, 60 and 20 with a limit of 2 give 60, then 20. Of two runs with the
// same start time, the one with the higher id comes first.
DbResult<std::map<std::string, std::vector<ScheduledRun>>> recent_runs(Connection& conn, int64_t limit) {
  return catching([&] {
    std::map<std::string, std::vector<ScheduledRun>> runs;
    SQLite::Statement rows(conn,
                           "SELECT task_id, started_at, thread_id, outcome, detail FROM ("
                           " SELECT *, ROW_NUMBER() OVER ("
                           "  PARTITION BY task_id ORDER BY started_at DESC, id DESC"
                           " ) AS n"
                           " FROM scheduled_task_runs"
                           ") "
                           "WHERE n <= ?1 "
                           "ORDER BY task_id, started_at DESC, id DESC");
    bind_all(rows, limit);
    while (rows.executeStep()) {
      ScheduledRun run;
      run.at = column::i64(rows, 1);
      run.thread_id = column::opt_text(rows, 2);
      run.outcome = column::enumeration<RunOutcome>(rows, 3);
      run.detail = column::opt_text(rows, 4);
      // Rows arrive newest first within a task, and appending keeps that order. A task without
      // runs gets no entry in the map.
      runs[column::text(rows, 0)].push_back(std::move(run));
    }
    return runs;
  });
}

Result<std::vector<ScheduledTask>> load_tasks(Connection& conn) {
  // The schedule is kept as text until the query is done, because the two kinds of damage are
  // treated differently: a column that fails to read inside `catching` fails the whole load, while
  // a schedule that does not parse costs its own task alone.
  std::vector<std::pair<ScheduledTask, std::string>> rows;  // each task with its schedule text
  auto read = catching([&] {
    SQLite::Statement select(conn,
                             "SELECT id, name, prompt, schedule, project_id, agent, model, access_mode, enabled, "
                             "last_run_at, next_run_at, created_at "
                             "FROM scheduled_tasks ORDER BY created_at");
    while (select.executeStep()) {
      ScheduledTask t;
      t.id = column::text(select, 0);
      t.name = column::text(select, 1);
      t.prompt = column::text(select, 2);
      std::string schedule = column::text(select, 3);
      t.project_id = column::opt_text(select, 4);
      t.agent = column::enumeration<AgentKind>(select, 5);
      t.model = column::opt_text(select, 6);
      t.access_mode = column::enumeration<AccessMode>(select, 7);
      t.enabled = column::flag(select, 8);
      t.last_run_at = column::opt_i64(select, 9);
      t.next_run_at = column::opt_i64(select, 10);
      t.created_at = column::i64(select, 11);
      rows.emplace_back(std::move(t), std::move(schedule));
    }
  });
  if (!read) return fail(err(read.error()));
  // The history is read once for all tasks and matched by id below, instead of with a query for
  // each task.
  auto runs = recent_runs(conn, kRunsKept);
  if (!runs) return fail(err(runs.error()));

  std::vector<ScheduledTask> tasks;
  tasks.reserve(rows.size());
  for (auto& [task, text] : rows) {
    auto schedule = json::from_text<Schedule>(text);
    if (!schedule) {
      log_error(kTarget, "scheduled task {} is left out: its schedule does not read ({})", task.id, schedule.error());
      continue;
    }
    task.schedule = std::move(*schedule);
    // Ids are unique in the table, so each list is moved out of the map once at most. A task
    // without an entry keeps its default `recent_runs`.
    if (auto it = runs->find(task.id); it != runs->end()) task.recent_runs = std::move(it->second);
    tasks.push_back(std::move(task));
  }
  return tasks;
}

// Checks the name, then the prompt, then the schedule, and returns the first refusal. Blank means
// empty after trimming, but the text itself is kept as given: " Nightly " is stored with its
// spaces.
Result<ScheduledTask> prepared(ScheduledTask task, int64_t now_ms) {
  if (blank(task.id)) task.id = uuid::v4();
  if (blank(task.name)) return fail("A scheduled task needs a name");
  if (blank(task.prompt)) return fail("A scheduled task needs a prompt");
  // Computed for a disabled task too, so that a malformed time is refused at saving and not when
  // the task is enabled later.
  auto next = ::quorbelin::scheduled::next_run_at(task.schedule, now_ms);
  if (!next) return fail("The schedule needs a time of day, as HH:MM");
  task.next_run_at = task.enabled ? next : std::nullopt;
  return task;
}

Status save_task(Connection& conn, const ScheduledTask& t) {
  auto saved = catching([&] {
    // `json_or_throw` reports failure by throwing, so it has to run inside `catching` to come back
    // as an error.
    std::string schedule = json_or_throw(t.schedule);
    // `created_at` is inserted but absent from the update list, so the first value stands: a task
    // saved with 100 and again with 999 keeps 100 in its row. `recent_runs` is not written here;
    // the history changes through `record_run` and `remove_task`.
    SQLite::Statement upsert(conn,
                             "INSERT INTO scheduled_tasks "
                             "(id, name, prompt, schedule, project_id, agent, model, access_mode, enabled, "
                             "last_run_at, next_run_at, created_at) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
                             "ON CONFLICT (id) DO UPDATE SET name = excluded.name, prompt = excluded.prompt, "
                             "schedule = excluded.schedule, project_id = excluded.project_id, "
                             "agent = excluded.agent, model = excluded.model, "
                             "access_mode = excluded.access_mode, enabled = excluded.enabled, "
                             "last_run_at = excluded.last_run_at, next_run_at = excluded.next_run_at");
    bind_all(upsert, t.id, t.name, t.prompt, schedule, t.project_id, enc(t.agent), t.model, enc(t.access_mode),
             t.enabled, t.last_run_at, t.next_run_at, t.created_at);
    upsert.exec();
  });
  if (!saved) return fail(err(saved.error()));
  return {};
}

Status remove_task(Connection& conn, std::string_view id) {
  // The task goes first. If deleting its runs then fails, the call can be repeated, since deleting
  // a row that is already gone is no error.
  for (const char* sql : {"DELETE FROM scheduled_tasks WHERE id = ?1", "DELETE FROM scheduled_task_runs WHERE task_id = ?1"}) {
    auto removed = catching([&] {
      SQLite::Statement remove(conn, sql);
      bind_all(remove, std::string(id));
      remove.exec();
    });
    if (!removed) return fail(err(removed.error()));
  }
  return {};
}

DbStatus record_run(Connection& conn, std::string_view task_id, const ScheduledRun& run) {
  return catching([&] {
    std::string id(task_id);
    SQLite::Statement insert(conn,
                             "INSERT INTO scheduled_task_runs (task_id, started_at, thread_id, outcome, detail) "
                             "VALUES (?1, ?2, ?3, ?4, ?5)");
    bind_all(insert, id, run.at, run.thread_id, enc(run.outcome), run.detail);
    insert.exec();
    // Trimming comes after the insert, so the new run is counted too and may be the one to go:
    // with runs at 20, 30, 40, 50 and 60 kept, recording one at 10 deletes it again at once.
    SQLite::Statement trim(conn,
                           "DELETE FROM scheduled_task_runs WHERE task_id = ?1 AND id NOT IN ("
                           "SELECT id FROM scheduled_task_runs WHERE task_id = ?1 "
                           "ORDER BY started_at DESC, id DESC LIMIT ?2)");
    bind_all(trim, id, kRunsKept);
    trim.exec();
  });
}

Status task_ran(Connection& conn, std::string_view id, int64_t at, std::optional<int64_t> next_run_at,
                const std::expected<std::string, std::string>& outcome) {
  // The number of rows the update changed doubles as the test for existence, so the run is
  // recorded only after the task is known to be there. An empty `next_run_at` clears the stored
  // time.
  auto changed = catching([&] {
    SQLite::Statement update(conn, "UPDATE scheduled_tasks SET last_run_at = ?2, next_run_at = ?3 WHERE id = ?1");
    bind_all(update, std::string(id), at, next_run_at);
    return update.exec();
  });
  if (!changed) return fail(err(changed.error()));
  if (*changed == 0) return fail(std::string(kGone));
  ScheduledRun run{.at = at};
  if (outcome) {
    run.outcome = RunOutcome::Started;
    run.thread_id = *outcome;
  } else {
    run.outcome = RunOutcome::Failed;
    run.detail = outcome.error();
  }
  if (auto recorded = record_run(conn, id, run); !recorded) return fail(err(recorded.error()));
  return {};
}

Status task_skipped(Connection& conn, std::string_view id, std::optional<int64_t> next_run_at, int64_t now_ms) {
  // The two optionals answer two questions: the outer is empty when the task has no row, the inner
  // when the row has no next run time. The lambda's return type is spelled out to keep them apart.
  // This read must come before the update, which overwrites the missed time.
  auto missed = catching([&]() -> std::optional<std::optional<int64_t>> {
    SQLite::Statement select(conn, "SELECT next_run_at FROM scheduled_tasks WHERE id = ?1");
    bind_all(select, std::string(id));
    if (!select.executeStep()) return std::nullopt;
    return column::opt_i64(select, 0);
  });
  if (!missed) return fail(err(missed.error()));
  if (!*missed) return fail(std::string(kGone));
  auto updated = catching([&] {
    SQLite::Statement update(conn, "UPDATE scheduled_tasks SET next_run_at = ?2 WHERE id = ?1");
    bind_all(update, std::string(id), next_run_at);
    update.exec();
  });
  if (!updated) return fail(err(updated.error()));
  // With 500 stored and `now_ms` at 900 the run is dated 500; with nothing stored it is dated 900.
  // `last_run_at` is left alone, since the task did not run.
  ScheduledRun run{.at = (**missed).value_or(now_ms), .outcome = RunOutcome::Skipped, .detail = std::string(kMissed)};
  if (auto recorded = record_run(conn, id, run); !recorded) return fail(err(recorded.error()));
  return {};
}

}  // namespace quorbelin::persistence::scheduled
