// Scheduled task rows: one row of `scheduled_tasks` per task (its schedule as compact JSON), and its
// recent runs in `scheduled_task_runs`, of which the newest five are kept.
//
// Like the other row functions these take the connection from the store, which holds its lock
// around them; none begins a transaction, so each statement stands on its own.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "persistence/database.h"
#include "scheduled/types.h"

namespace quorbelin::persistence::scheduled {

using ScheduledTask = ::quorbelin::scheduled::ScheduledTask;
using ScheduledRun = ::quorbelin::scheduled::ScheduledRun;

inline constexpr int64_t kRunsKept = 5;

// Every task in ascending `created_at`, each with its newest runs (newest first). A task whose
// schedule does not read is left out and logged: one damaged row must not hide the others. Other
// failures are "Database error: ...".
Result<std::vector<ScheduledTask>> load_tasks(Connection& conn);

// At most `limit` newest runs of every task, newest first, by task id.
DbResult<std::map<std::string, std::vector<ScheduledRun>>> recent_runs(Connection& conn, int64_t limit);

// A task ready to be stored: a blank id replaced by a new UUID, name and prompt checked, and
// `nextRunAt` computed from `now_ms` for an enabled task (none for a disabled one). Refusals are the
// person's sentences.
Result<ScheduledTask> prepared(ScheduledTask task, int64_t now_ms);

// Inserts the task's row, or updates every column but its id and creation time.
Status save_task(Connection& conn, const ScheduledTask& task);

// Removes the task's row, then its runs; an unknown id is success.
Status remove_task(Connection& conn, std::string_view id);

// The task ran at `at`: its last and next run times are set and the run recorded, started (with the
// thread id) or failed (with the failure text). "The scheduled task no longer exists" when it is gone.
Status task_ran(Connection& conn, std::string_view id, int64_t at, std::optional<int64_t> next_run_at,
                const std::expected<std::string, std::string>& outcome);

// The task's time went by: its next run time is set and a skipped run recorded at the missed time
// (at `now_ms` when none was stored).
Status task_skipped(Connection& conn, std::string_view id, std::optional<int64_t> next_run_at, int64_t now_ms);

// Records one run, then deletes the task's runs beyond the newest five.
DbStatus record_run(Connection& conn, std::string_view task_id, const ScheduledRun& run);

}  // namespace quorbelin::persistence::scheduled
