/*
 * Gives schedules, their runs and the tasks that hold them a JSON form. A schedule is one of four
 * shapes, told apart by its "type" key, and a task nests it as a required value. Values are not
 * checked for sense here; that happens when the next run is computed.
 */
#include "scheduled/types.h"

#include "base/record.h"

namespace quorbelin::json {

using namespace ::quorbelin::scheduled;

// No range applies on reading: next_after takes 0 as 1 hour and 200 as 168.
template <>
struct RecordInfo<Hourly> {
  static constexpr std::string_view name = "Hourly";
  static constexpr auto fields = std::make_tuple(required("intervalHours", &Hourly::interval_hours));
};
// The time is plain text, so "25:00" reads here and only later yields no next run.
template <>
struct RecordInfo<Daily> {
  static constexpr std::string_view name = "Daily";
  static constexpr auto fields = std::make_tuple(required("time", &Daily::time));
};
template <>
struct RecordInfo<Weekdays> {
  static constexpr std::string_view name = "Weekdays";
  static constexpr auto fields = std::make_tuple(required("time", &Weekdays::time));
};
// "days" must be present but may be empty, which next_after treats as every day.
template <>
struct RecordInfo<Weekly> {
  static constexpr std::string_view name = "Weekly";
  static constexpr auto fields = std::make_tuple(required("days", &Weekly::days), required("time", &Weekly::time));
};
template <>
struct UnionInfo<Schedule> {
  static constexpr std::string_view name = "Schedule";
  static constexpr std::string_view tag_key = "type";
  // Only position links a tag to its type, so keep the order of the variant's alternatives.
  static constexpr std::array<std::string_view, 4> tags{"hourly", "daily", "weekdays", "weekly"};
};

template <>
struct RecordInfo<ScheduledRun> {
  static constexpr std::string_view name = "ScheduledRun";
  static constexpr auto fields = std::make_tuple(
      required("at", &ScheduledRun::at), field("threadId", &ScheduledRun::thread_id),
      required("outcome", &ScheduledRun::outcome), field("detail", &ScheduledRun::detail));
};

template <>
struct RecordInfo<ScheduledTask> {
  static constexpr std::string_view name = "ScheduledTask";
  // "nextRunAt" is not required, since a schedule with an unreadable time has no next run.
  static constexpr auto fields = std::make_tuple(
      required("id", &ScheduledTask::id), required("name", &ScheduledTask::name),
      required("prompt", &ScheduledTask::prompt), required("schedule", &ScheduledTask::schedule),
      field("projectId", &ScheduledTask::project_id), required("agent", &ScheduledTask::agent),
      field("model", &ScheduledTask::model), required("accessMode", &ScheduledTask::access_mode),
      required("enabled", &ScheduledTask::enabled), field("lastRunAt", &ScheduledTask::last_run_at),
      field("nextRunAt", &ScheduledTask::next_run_at), required("createdAt", &ScheduledTask::created_at),
      field("recentRuns", &ScheduledTask::recent_runs));
};

}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::scheduled::Schedule);
QUORBELIN_RECORD_DEF(quorbelin::scheduled::ScheduledRun);
QUORBELIN_RECORD_DEF(quorbelin::scheduled::ScheduledTask);
