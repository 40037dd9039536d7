// The commands of a thread's turn and of the message waiting behind it: sending a message, the
// queued message's edit, steer, removal and resumption, stopping a subagent, the goal or the turn.
// Each hands its arguments to its engine operation and answers its result or sentence unchanged.
#include "commands/args.h"
#include "commands/registry.h"
#include "server.h"

namespace quorbelin::desktop::commands {

void register_turns(shell::Services& services, shell::CommandTable& table) {
  // On the pool: these may start an agent process, move subagents to the background or store.
  add_engine_command(services, table, "send_message", Mode::Async,
                     engine_call(&Server::send_message, "threadId", "text", "attachments", "queue"));
  add_engine_command(services, table, "steer_queued", Mode::Async,
                     engine_call(&Server::steer_queued, "threadId", "messageId"));
  add_engine_command(services, table, "resume_queued", Mode::Async, engine_call(&Server::resume_queued, "threadId"));
  add_engine_command(services, table, "stop_goal", Mode::Async, engine_call(&Server::stop_goal, "threadId"));
  // On the event-loop thread: each changes one record or writes one line to an agent.
  add_engine_command(services, table, "edit_queued", Mode::Sync,
                     engine_call(&Server::edit_queued, "threadId", "messageId", "text", "attachments"));
  add_engine_command(services, table, "remove_queued", Mode::Sync,
                     engine_call(&Server::remove_queued, "threadId", "messageId"));
  add_engine_command(services, table, "stop_subagent", Mode::Sync,
                     engine_call(&Server::stop_subagent, "threadId", "toolId"));
  add_engine_command(services, table, "cancel_turn", Mode::Sync, engine_call(&Server::cancel_turn, "threadId"));
}

}  // namespace quorbelin::desktop::commands
