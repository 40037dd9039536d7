/*
 * Maps three thread records to JSON through tables that pair a key with a member pointer. Reading
 * and writing share one table per record, so the key's spelling, its place in the output and
 * whether it may be absent are decided here and nowhere else. A Thread's goal and parent are read
 * and written through the other two tables, so an error in either fails the whole thread.
 */
#include "threads/types.h"

#include "base/record.h"

namespace quorbelin::json {
using namespace threads::types;

// A thread may lack a parent, but a parent that is present needs both keys: {"toolId":"c"} alone
// is refused with "missing field `threadId`".
template <>
struct RecordInfo<ThreadParent> {
  static constexpr std::string_view name = "ThreadParent";
  static constexpr auto fields =
      std::make_tuple(required("threadId", &ThreadParent::thread_id), required("toolId", &ThreadParent::tool_id));
};

template <>
struct RecordInfo<Goal> {
  static constexpr std::string_view name = "Goal";
  // The four counters may be absent on reading, yet an empty one is still written, as null.
  static constexpr auto fields = std::make_tuple(
      required("objective", &Goal::objective), required("status", &Goal::status),
      required("startedAt", &Goal::started_at), field("checks", &Goal::checks), field("tokensUsed", &Goal::tokens_used),
      field("tokenBudget", &Goal::token_budget), field("timeUsedSeconds", &Goal::time_used_seconds));
};

// position and role_pending belong to the store and are not listed: never written, and a thread
// read from JSON keeps their defaults (0 and false).
template <>
struct RecordInfo<Thread> {
  static constexpr std::string_view name = "Thread";
  // Output follows the order of this list, so moving an entry changes the text. An absent field()
  // key leaves the member's initializer standing: without accessMode a thread gets FullAccess.
  static constexpr auto fields = std::make_tuple(
      required("id", &Thread::id), field("projectId", &Thread::project_id), required("title", &Thread::title),
      required("agent", &Thread::agent), field("model", &Thread::model), field("accessMode", &Thread::access_mode),
      field("effort", &Thread::effort), field("compactWindow", &Thread::compact_window),
      field("background", &Thread::chat_background), field("sessionId", &Thread::session_id),
      required("createdAt", &Thread::created_at), required("messages", &Thread::messages), field("goal", &Thread::goal),
      field("folderId", &Thread::folder_id), field("archivedAt", &Thread::archived_at),
      field("parent", &Thread::parent), field("planMode", &Thread::plan_mode),
      field("slashCommands", &Thread::slash_commands), field("importedFrom", &Thread::imported_from),
      field("contextPending", &Thread::context_pending), field("role", &Thread::role),
      field("favorite", &Thread::favorite), field("pinned", &Thread::pinned));
};
}  // namespace quorbelin::json

// Keep these below the tables: an explicit specialization must be declared before any use that
// would instantiate it.
QUORBELIN_RECORD_DEF(quorbelin::threads::types::ThreadParent);
QUORBELIN_RECORD_DEF(quorbelin::threads::types::Goal);
QUORBELIN_RECORD_DEF(quorbelin::threads::types::Thread);
