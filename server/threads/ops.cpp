/*
 * Builds new and forked threads, reduces a thread to what its list needs, formats the log lines
 * about a thread's settings and turns ids into paths. make_thread and fork_of return a failure
 * instead of a half-filled thread, and both use the caller's `now` for the creation time and,
 * through position_of, for the sort key. thread_summary goes over the conversation once:
 * shown_in_list picks the messages to pass on whole, and listed_cut shortens a settled last one.
 * The path functions test an id before joining it to a folder. Nothing here keeps state between
 * calls.
 */
#include "threads/ops.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/record.h"
#include "base/uuid.h"

namespace quorbelin::json {
// A `required` key must be present in the JSON even though the struct gives that member a default:
// {"agent":"claude","planMode":false} is refused for its missing accessMode. The `field` keys may
// be left out.
template <>
struct RecordInfo<threads::ops::NewThread> {
  using T = threads::ops::NewThread;
  static constexpr std::string_view name = "NewThread";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("projectId", &T::project_id), required("agent", &T::agent), field("model", &T::model),
      required("accessMode", &T::access_mode), field("effort", &T::effort),
      field("compactWindow", &T::compact_window), required("planMode", &T::plan_mode));
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::threads::ops::NewThread);

namespace quorbelin::threads::ops {

using messages::ApprovalStatus;
using messages::Message;
using messages::MessageStatus;
using messages::TaskStatus;

// Negating the time makes an ascending sort put newer threads first: 42 becomes -42, which sorts
// before -41. The clamp comes before the cast so that a huge time can't turn into a negative
// number and flip the order; UINT64_MAX gives -INT64_MAX, which int64_t can hold.
int64_t position_of(uint64_t created_at) {
  constexpr auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return -static_cast<int64_t>(std::min(created_at, max));
}

namespace {

// An unset value passes, and so does an empty string, since neither test below finds anything in
// it.
Status check_setting(const std::optional<std::string>& value, std::string_view what) {
  if (!value) return {};
  std::string_view text = *value;
  // The cast matters where char is signed: without it each byte of a non-ASCII character would be
  // negative, so below 0x20, and a name with an accent would be refused.
  bool control = std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  // U+0080 to U+009F, the second set of control characters, in UTF-8.
  for (size_t i = 0; !control && i + 1 < text.size(); ++i)
    control = text[i] == '\xc2' && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(text[i + 1]) <= 0x9f;
  if (text.starts_with('-') || control)
    return fail(fmt::format("{} can't begin with \"-\" or contain control characters", what));
  return {};
}

}  // namespace

Status check_model(const std::optional<std::string>& model) { return check_setting(model, "A model name"); }

Status check_effort(const std::optional<std::string>& effort) { return check_setting(effort, "An effort level"); }

Result<Thread> make_thread(const NewThread& spec, std::string title, uint64_t now) {
  // An id that is present but empty is still tested, and refused; only an absent one leads to a
  // generated id.
  if (spec.id && !uuid::is_uuid(*spec.id)) return fail("A chat's id must be a UUID: " + *spec.id);
  TRY(check_model(spec.model));
  TRY(check_effort(spec.effort));
  Thread t;
  t.id = spec.id ? *spec.id : uuid::v4();
  t.project_id = spec.project_id;
  t.title = std::move(title);
  t.agent = spec.agent;
  t.model = spec.model;
  t.access_mode = spec.access_mode;
  t.effort = spec.effort;
  t.compact_window = spec.compact_window;
  t.plan_mode = spec.plan_mode;
  t.created_at = now;
  t.position = position_of(now);
  return t;
}

// Members not assigned below keep their defaults, so the fork starts without the source's session
// id, goal, favorite and pinned marks, archive time, parent, import origin or pending role. A new
// member of Thread has to be added here by hand if forks should inherit it.
Result<Thread> fork_of(const Thread& source, std::string_view message_id, uint64_t now) {
  size_t end = 0;
  while (end < source.messages.size() && source.messages[end]->id != message_id) ++end;
  // The search ran off the end, which is also what happens for a source without messages.
  if (end == source.messages.size()) return fail("Message not found");

  Thread fork;
  fork.id = uuid::v4();
  fork.project_id = source.project_id;
  fork.title = source.title + " (fork)";
  fork.agent = source.agent;
  fork.model = source.model;
  fork.access_mode = source.access_mode;
  fork.effort = source.effort;
  fork.compact_window = source.compact_window;
  fork.chat_background = source.chat_background;
  fork.created_at = now;
  fork.position = position_of(now);
  fork.folder_id = source.folder_id;
  fork.plan_mode = source.plan_mode;
  fork.slash_commands = source.slash_commands;
  fork.role = source.role;
  fork.context_pending = true;  // no agent session holds the copied conversation
  fork.messages.reserve(end + 1);
  // The bound is inclusive because `end` is the index of the chosen message: forking at the first
  // message has end = 0 and copies one.
  for (size_t i = 0; i <= end; ++i) {
    // A full copy rather than a shared handle, because the edits below must not show in the source
    // thread. Only the message's own id is renewed; ids inside it, such as those of tool calls,
    // stay, so references between its parts still match.
    Message copy = *source.messages[i];
    copy.id = uuid::v4();
    copy.background_tasks.clear();
    copy.turn.reset();
    copy.queued = false;
    // Only a streaming reply is closed, with `now` as its finish time; one that had already ended
    // keeps its state and times.
    if (copy.status == MessageStatus::Streaming) messages::complete_turn(copy, MessageStatus::Cancelled, std::nullopt, now);
    fork.messages.emplace_back(std::move(copy));
  }
  return fork;
}

bool shown_in_list(const Message& m, bool last) {
  if (last || m.status == MessageStatus::Streaming || m.queued) return true;
  for (const auto& task : m.background_tasks)
    if (task.status == TaskStatus::Running || task.status == TaskStatus::Waiting) return true;
  for (const auto& approval : m.approvals)
    if (approval.status == ApprovalStatus::Pending) return true;
  return false;
}

Thread thread_summary(const Thread& thread) {
  // Field by field, so the conversation itself is never copied. A new field of Thread changes its
  // size: add it here, then update the size.
  static_assert(sizeof(Thread) == 720, "Thread changed: copy the new field in thread_summary");
  Thread s;
  s.id = thread.id;
  s.project_id = thread.project_id;
  s.title = thread.title;
  s.agent = thread.agent;
  s.model = thread.model;
  s.access_mode = thread.access_mode;
  s.effort = thread.effort;
  s.compact_window = thread.compact_window;
  s.chat_background = thread.chat_background;
  // Not the agent's session id nor its slash commands: only the opened thread's screen reads them, and
  // it reads the whole thread.
  s.created_at = thread.created_at;
  s.goal = thread.goal;
  s.folder_id = thread.folder_id;
  s.archived_at = thread.archived_at;
  s.parent = thread.parent;
  s.plan_mode = thread.plan_mode;
  s.imported_from = thread.imported_from;
  s.context_pending = thread.context_pending;
  s.role = thread.role;
  s.favorite = thread.favorite;
  s.pinned = thread.pinned;
  s.position = thread.position;
  s.role_pending = thread.role_pending;
  size_t n = thread.messages.size();
  for (size_t i = 0; i < n; ++i) {
    // `last` is passed as false on purpose: with true, a settled final message would be passed on
    // whole and never reach the branch that cuts it. In ten settled messages only index 9 is
    // listed, as a cut copy; the others are dropped. A message that is still active is pushed as
    // the same handle, without copying its content.
    const Message& m = *thread.messages[i];
    if (shown_in_list(m, false))
      s.messages.push_back(thread.messages[i]);
    else if (i + 1 == n)
      s.messages.emplace_back(listed_cut(m));
  }
  return s;
}

Message listed_cut(const Message& m) {
  // What the list reads of a settled reply: when it was written and in which state it ended. Its
  // text, parts and tool outputs (most of a big workspace's list) come with the opened thread.
  Message cut;
  cut.id = m.id;
  cut.role = m.role;
  cut.created_at = m.created_at;
  cut.status = m.status;
  cut.steer = m.steer;
  cut.queued = m.queued;
  cut.cut_off = m.cut_off;
  cut.finished_at = m.finished_at;
  return cut;
}

// ---- chat-log texts ----------------------------------------------------------------------------

namespace {
// The view points into the caller's optional, so it must not outlive it. The callers here format
// it at once.
std::string_view or_default(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : std::string_view("default");
}
}  // namespace

std::string created_line(const NewThread& spec) {
  return fmt::format("created: {}, model {}, {} access, effort {}, plan mode {}, {}", json::display_name(spec.agent),
                     or_default(spec.model), json::display_name(spec.access_mode), or_default(spec.effort),
                     spec.plan_mode, spec.project_id ? "in a project" : "a chat");
}

std::string model_line(AgentKind agent, const std::optional<std::string>& model) {
  return fmt::format("agent {}, model {}", json::display_name(agent), or_default(model));
}

std::string effort_line(const std::optional<std::string>& effort) { return fmt::format("effort {}", or_default(effort)); }

std::string access_line(AccessMode mode) { return fmt::format("{} access", json::display_name(mode)); }

std::string plan_mode_line(bool plan_mode) { return fmt::format("plan mode {}", plan_mode); }

std::string compact_window_line(std::optional<uint64_t> window) {
  return window ? fmt::format("compact window Some({})", *window) : "compact window None";
}

// ---- paths named by ids ------------------------------------------------------------------------

bool is_plain_name(std::string_view name) {
  // The explicit length 10 keeps the final NUL in the set; built from the bare literal, the view
  // would end before it. Refusing a leading dot also rules out "." and "..".
  return !name.empty() && !name.starts_with('.') &&
         name.find_first_of(std::string_view("/\\*:?\"<>|\0", 10)) == std::string_view::npos;
}

std::optional<std::filesystem::path> scratch_folder(const std::filesystem::path& chats_dir, std::string_view id) {
  // With an empty folder the result would be a bare relative path, resolved against the working
  // directory, so no path is given at all.
  if (chats_dir.empty() || !uuid::is_uuid(id)) return std::nullopt;
  return chats_dir / std::string(id);
}

void remove_session_files(const std::filesystem::path& sessions_dir, std::string_view session_id) {
  // The file's name is built from the id too, so the same test guards it: an id such as
  // "../../project/package" must not reach a file outside the sessions folder.
  if (!is_plain_name(session_id)) return;
  // The error_code overloads report failure through `ec` instead of throwing, so the folder is
  // still tried when removing the file fails.
  std::error_code ec;
  std::filesystem::remove(sessions_dir / (std::string(session_id) + ".json"), ec);
  // This deletes recursively, so the test above matters most here: an empty id would name the
  // sessions folder itself, and ".." its parent.
  std::filesystem::remove_all(sessions_dir / std::string(session_id), ec);
}

}  // namespace quorbelin::threads::ops
