// The scheduled-task commands that the router runs itself, on the event-loop thread, against the
// engine's store.
#include "commands/args.h"
#include "commands/registry.h"
#include "persistence/store.h"
#include "scheduled/types.h"
#include "server.h"

namespace quorbelin::desktop::commands {

void register_scheduled(shell::Services& services, shell::CommandTable& table) {
  add_engine_command(services, table, "save_scheduled_task", Mode::Sync, [](Server& server, const Args& args) -> Answer {
    return reply(server.store->save_scheduled_task(TRY(args.get<scheduled::ScheduledTask>("task"))));
  });
  add_engine_command(services, table, "remove_scheduled_task", Mode::Sync, [](Server& server, const Args& args) -> Answer {
    return reply(server.store->remove_scheduled_task(TRY(args.get<std::string>("id"))));
  });
}

}  // namespace quorbelin::desktop::commands
