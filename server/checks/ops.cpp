/*
 * Decides when a reply's checks run and turns the result into the record published on the reply.
 * check_turn leads: it resolves the project and its folder, finds the command, publishes a running
 * record, blocks while the command runs, and publishes what outcome makes of the result. Each
 * early exit either publishes one final record or, where there is nothing to tell, none. RUNNING
 * is shared across the process and its mutex is held around each access here; claim adds an id and
 * the claim's destructor removes it.
 */
#include "checks/ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/unicode.h"
#include "checks/detect.h"
#include "checks/parse.h"
#include "logging/core/scrub.h"
#include "persistence/store.h"
#include "system/time.h"

namespace quorbelin::checks::ops {
namespace {

using threads::messages::CheckStatus;

constexpr size_t kKeptFailures = 12;
constexpr size_t kStoredBytes = 16'384;

constexpr std::string_view kNoCommand =
    "No check command in this project. Looked for package.json scripts (check, then test), Cargo.toml, "
    "pyproject.toml, go.mod, a Makefile's check or test target, and mix.exs.";
constexpr std::string_view kNoTests = "It exited zero without running any tests, so nothing was checked.";
constexpr std::string_view kRedefined =
    "Not run after this reply: it changed {}, which defines the check command. Run the checks to run it.";
constexpr std::string_view kTimedOut =
    "It was still running after 5 minutes, so it was stopped, and whether it would have passed is unknown.";

// The first file that defines the check command among those a reply changed, when the reply's
// agent needs the person's word for a command; none otherwise.
std::optional<std::string> redefined(const Reply& reply, const std::vector<std::string>& defined_by) {
  if (!commands_need_approval(reply)) return std::nullopt;
  // Paths are compared whole, so a changed "sub/Makefile" does not match the "Makefile" at the top
  // of the project.
  for (const auto& file : defined_by)
    if (std::find(reply.files.begin(), reply.files.end(), file) != reply.files.end()) return file;
  return std::nullopt;
}

}  // namespace

Running RUNNING;

bool commands_need_approval(const Reply& reply) {
  using threads::types::AccessMode;
  // Plan mode counts by itself, whatever the access mode: a full-access thread in plan mode still
  // needs approval.
  return reply.plan_mode || reply.access == AccessMode::Supervised || reply.access == AccessMode::AutoAcceptEdits;
}

Claim::~Claim() {
  // A moved-from claim no longer owns its id, so destroying it must not free a reply whose run
  // goes on under the new claim.
  if (!owns_) return;
  std::lock_guard lock(RUNNING.mutex);
  std::erase(RUNNING.ids, id_);
}

std::optional<Claim> claim(std::string_view message_id) {
  // One lock covers both the search and the insertion, so two simultaneous requests for a reply
  // cannot both get a claim.
  std::lock_guard lock(RUNNING.mutex);
  if (std::find(RUNNING.ids.begin(), RUNNING.ids.end(), message_id) != RUNNING.ids.end()) return std::nullopt;
  RUNNING.ids.emplace_back(message_id);
  return std::optional<Claim>(std::in_place, std::string(message_id));
}

bool worth_checking(persistence::Store& store, std::string_view thread_id, std::string_view message_id,
                    MessageStatus status) {
  if (status != MessageStatus::Complete) return false;
  auto thread = store.thread(thread_id);
  if (!thread || !thread->project_id || thread->parent) return false;
  for (const auto& m : thread->messages)
    if (m->id == message_id) return !m->files.empty();
  return false;
}

bool enabled(persistence::Store& store, std::string_view project_id) {
  return settings::checks_enabled(store.settings().checks, project_id);
}

std::optional<std::string> project_of(persistence::Store& store, std::string_view thread_id) {
  // The result is an optional inside an optional: the outer is empty for an unknown thread, the
  // inner for a thread without a project. The next line folds both into none.
  auto project = store.with_thread(thread_id, [](const threads::types::Thread& t) { return t.project_id; });
  return project ? *project : std::nullopt;
}

std::optional<std::string> stored_output(std::string_view output) {
  output = unicode::trim_end(output);
  if (output.empty()) return std::nullopt;
  if (output.size() <= kStoredBytes) return std::string(output);
  // The cut may land inside a UTF-8 character, so it moves forward past continuation bytes
  // (10xxxxxx). The kept end can thus be a few bytes under the limit.
  size_t start = output.size() - kStoredBytes;
  while (start < output.size() && (static_cast<unsigned char>(output[start]) & 0xC0) == 0x80) ++start;
  std::string_view before = output.substr(0, start);
  size_t lines = static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  // A line split by the cut counts as left out. With ten-byte lines and a cut at 3,615, 361 line
  // feeds precede it and the split line makes 362.
  if (!before.ends_with('\n')) ++lines;
  return "\u2026" + std::to_string(lines) + " earlier lines, the end follows\u2026\n" + std::string(output.substr(start));
}

TurnChecks outcome(const run::CheckRun& run, TurnChecks record) {
  // Test runs under CI print their environment readily; no key they show is kept or shown.
  std::string output = logging::scrub::redact(run.output);
  // Parsing the redacted text, not the raw output, keeps keys out of the failure details as well
  // as the stored output.
  auto ran = parse::tests_ran(output);
  record.tests = ran.seen ? std::optional(ran.count) : std::nullopt;
  record.failures.clear();
  record.note.reset();
  if (run.timed_out) {
    record.status = CheckStatus::TimedOut;
    record.note = std::string(kTimedOut);
  } else if (run.succeeded && record.tests == 0u) {
    record.status = CheckStatus::NotRun;
    record.note = std::string(kNoTests);
  } else if (run.succeeded) {
    record.status = CheckStatus::Passed;
  } else {
    record.status = CheckStatus::Failed;
    record.failures = parse::failures(output);
    if (record.failures.size() > kKeptFailures) record.failures.resize(kKeptFailures);
  }
  record.output = stored_output(output);
  record.duration_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(run.duration).count());
  return record;
}

void check_turn(CheckEngine& engine, std::string_view thread_id, std::string_view message_id, bool person_asked,
                const Limits& limits) {
  auto project = engine.project_of(thread_id);
  if (!project) return;
  auto root = engine.project_root(*project);
  if (!root) return;
  // The time is taken once, before the search, so the running and the final record carry the same
  // `at`.
  TurnChecks record{.status = CheckStatus::Running, .at = system::time::now_ms()};
  record.enabled = settings::checks_enabled(engine.settings().checks, *project);
  if (!record.enabled && !person_asked) return;
  auto found = detect::detected(*root);
  if (!found) {
    if (!person_asked) return;
    record.status = CheckStatus::NotRun;
    record.note = std::string(kNoCommand);
    engine.publish(thread_id, message_id, std::move(record));
    return;
  }
  record.command = found->command;
  if (!person_asked) {
    if (auto changed = redefined(engine.reply_of(thread_id, message_id), found->defined_by)) {
      record.status = CheckStatus::NotRun;
      record.note = fmt::format(fmt::runtime(kRedefined), *changed);
      engine.publish(thread_id, message_id, std::move(record));
      return;
    }
  }
  // Passes a copy, because the same record is completed after the run and published again.
  engine.publish(thread_id, message_id, record);

  auto run = run::run(*root, found->command, limits.limit, limits.poll);
  if (!run) {
    record.status = CheckStatus::NotRun;
    record.note = std::move(run.error());
    engine.publish(thread_id, message_id, std::move(record));
    return;
  }
  engine.publish(thread_id, message_id, outcome(*run, std::move(record)));
}

}  // namespace quorbelin::checks::ops
