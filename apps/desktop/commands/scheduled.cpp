// The scheduled-task commands: listing, saving and removing the stored tasks, on the event-loop
// thread (the store's lock orders them against the due-task runner), and running one now, which
// starts an agent and so runs off that thread.
#include "commands/args.h"
#include "commands/registry.h"
#include "server.h"

namespace quorbelin::desktop::commands {

void register_scheduled(shell::Services& services, shell::CommandTable& table) {
  auto add = [&](std::string name, auto body) { add_engine_command(services, table, std::move(name), Mode::Sync, body); };
  add("list_scheduled_tasks", engine_call(&Server::list_scheduled_tasks));
  add("save_scheduled_task", engine_call(&Server::save_scheduled_task, "task"));
  add("remove_scheduled_task", engine_call(&Server::remove_scheduled_task, "id"));
  add_engine_command(services, table, "run_scheduled_task", Mode::Async, engine_call(&Server::run_scheduled_task, "id"));
}

}  // namespace quorbelin::desktop::commands
