// The thread and thread-setting commands. Each calls its engine operation and answers its value
// or its sentence unchanged: on the event-loop thread, except fork_thread, the reads that build a
// long answer or run git (get_thread, list_threads, checkpoints; on the pool) and the pinned,
// favourite and background marks (in their task). An optional value that is missing or null is
// none: the agent's or the settings' default.
#include "commands/args.h"
#include "commands/registry.h"
#include "server.h"
#include "threads/ops.h"

namespace quorbelin::desktop::commands {

void register_threads(shell::Services& services, shell::CommandTable& table) {
  auto add = [&](std::string name, Mode mode, auto body) {
    add_engine_command(services, table, std::move(name), mode, body);
  };
  add("create_thread", Mode::Sync, engine_call(&Server::create_thread, "request"));
  // A long thread, and the list of every thread, run to megabytes: written straight to text, the
  // list as one table, so that a workspace of ten thousand threads does not repeat every key each time.
  // They are built on the pool: at start the page asks for both at once, and on the event-loop thread
  // they were built one after the other while the window could neither hand the page its files nor
  // show its frames. Each is one read under the store's lock, so it answers a consistent copy.
  add_written_command(services, table, "get_thread", Mode::Async, engine_call<AsText>(&Server::thread, "id"));
  add_written_command(services, table, "list_threads", Mode::Async, engine_call<AsTable>(&Server::list_threads));
  add("delete_thread", Mode::Sync, engine_call(&Server::delete_thread, "id"));
  add("clear_thread", Mode::Sync, engine_call(&Server::clear_thread, "id"));
  add("rename_thread", Mode::Sync, engine_call(&Server::rename_thread, "id", "title"));
  add("reorder_threads", Mode::Sync, engine_call(&Server::reorder_threads, "ids", "folderId"));
  add("set_last_thread", Mode::Sync, engine_call(&Server::set_last_thread_id, "id"));
  add("get_last_thread", Mode::Sync, engine_call(&Server::last_thread_id));
  add("fork_thread", Mode::Async, engine_call(&Server::fork_thread, "threadId", "messageId"));
  // Runs git: never on the event-loop thread.
  add("checkpoints", Mode::Async, engine_call(&Server::checkpoints, "threadId"));
  add("restore_checkpoint", Mode::Sync, engine_call(&Server::restore_checkpoint, "threadId", "messageId"));
  // Starts the reply's checks on a thread of their own and answers at once; the records follow as
  // checksRecorded events.
  add("run_checks", Mode::Sync, engine_call(&Server::run_checks, "threadId", "messageId"));

  add("set_thread_effort", Mode::Sync, engine_call(&Server::set_thread_effort, "id", "effort"));
  add("set_thread_role", Mode::Sync, engine_call(&Server::set_thread_role, "id", "role"));
  add("set_thread_plan_mode", Mode::Sync, engine_call(&Server::set_thread_plan_mode, "id", "on"));
  add("set_thread_access_mode", Mode::Sync, engine_call(&Server::set_thread_access_mode, "id", "mode"));
  add("set_thread_model", Mode::Sync, engine_call(&Server::set_thread_model, "id", "agent", "model"));
  add("set_thread_archived", Mode::Sync, engine_call(&Server::set_thread_archived, "id", "archived"));
  // Run by the router itself, on the event-loop thread.
  add("set_thread_compact_window", Mode::Sync, engine_call(&Server::set_thread_compact_window, "id", "window"));
  add("set_thread_pinned", Mode::Async, engine_call(&Server::set_thread_pinned, "id", "pinned"));
  add("set_thread_favorite", Mode::Async, engine_call(&Server::set_thread_favorite, "id", "favorite"));
  add("set_thread_background", Mode::Async, engine_call(&Server::set_thread_background, "id", "background"));
}

}  // namespace quorbelin::desktop::commands
