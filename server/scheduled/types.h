// Scheduled tasks: a stored prompt that is sent on a schedule as the first message of a new thread,
// with a fixed agent, model and access mode, optionally in a project; and the record of its runs.
//
// One JSON form serves the interface's commands, the database's "schedule" column and memory.
// Every key is always written, in declaration order (none as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/codec.h"
#include "provider/types/types.h"
#include "threads/types.h"

namespace quorbelin::scheduled {

using provider::types::AgentKind;
using threads::types::AccessMode;

// Monday is 0, Sunday 6.
enum class Weekday : uint8_t { Mo, Tu, We, Th, Fr, Sa, Su };

enum class RunOutcome : uint8_t { Started, Failed, Skipped };

// Every `interval_hours` hours from the moment the next time is computed (0 counts as 1, more
// than 168 as 168).
struct Hourly {
  uint32_t interval_hours = 0;
  bool operator==(const Hourly&) const = default;
};
// Every day at `time`, a local time of day such as "09:30".
struct Daily {
  std::string time;
  bool operator==(const Daily&) const = default;
};
// Monday to Friday at `time`.
struct Weekdays {
  std::string time;
  bool operator==(const Weekdays&) const = default;
};
// On the listed days at `time`; no days means every day.
struct Weekly {
  std::vector<Weekday> days;
  std::string time;
  bool operator==(const Weekly&) const = default;
};

// Tagged by "type": "hourly", "daily", "weekdays" or "weekly".
using Schedule = std::variant<Hourly, Daily, Weekdays, Weekly>;

// One attempt to run a task. Times are milliseconds since the Unix epoch.
struct ScheduledRun {
  int64_t at = 0;  // for a skipped run, the time it had been due
  std::optional<std::string> thread_id;  // the started thread
  RunOutcome outcome = RunOutcome::Started;
  std::optional<std::string> detail;  // the failure text, or why it was skipped
  bool operator==(const ScheduledRun&) const = default;
};

struct ScheduledTask {
  std::string id;
  std::string name;
  std::string prompt;
  Schedule schedule;
  std::optional<std::string> project_id;
  AgentKind agent = AgentKind::Claude;
  std::optional<std::string> model;
  AccessMode access_mode = AccessMode::FullAccess;
  bool enabled = true;
  std::optional<int64_t> last_run_at;
  std::optional<int64_t> next_run_at;
  int64_t created_at = 0;  // set by the creator; tasks are listed in its ascending order
  std::vector<ScheduledRun> recent_runs;  // newest first, at most five; never stored with the task
  bool operator==(const ScheduledTask&) const = default;
};

}  // namespace quorbelin::scheduled

namespace quorbelin::json {
template <>
struct EnumInfo<scheduled::Weekday> {
  using E = scheduled::Weekday;
  static constexpr std::array<EnumName<E>, 7> names{{{E::Mo, "MO", "Monday"},
                                                     {E::Tu, "TU", "Tuesday"},
                                                     {E::We, "WE", "Wednesday"},
                                                     {E::Th, "TH", "Thursday"},
                                                     {E::Fr, "FR", "Friday"},
                                                     {E::Sa, "SA", "Saturday"},
                                                     {E::Su, "SU", "Sunday"}}};
};
template <>
struct EnumInfo<scheduled::RunOutcome> {
  using E = scheduled::RunOutcome;
  static constexpr std::array<EnumName<E>, 3> names{
      {{E::Started, "started", "Started"}, {E::Failed, "failed", "Failed"}, {E::Skipped, "skipped", "Skipped"}}};
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DECL(quorbelin::scheduled::Schedule);
QUORBELIN_RECORD_DECL(quorbelin::scheduled::ScheduledRun);
QUORBELIN_RECORD_DECL(quorbelin::scheduled::ScheduledTask);
