// The scheduled-task commands that the router runs itself, on the event-loop thread, against the
// engine's store.
#include "commands/args.h"
#include "commands/registry.h"
#include "persistence/store.h"
#include "scheduled/types.h"
#include "server.h"

namespace quorbelin::desktop::commands {

void register_scheduled(shell::Services& services, shell::CommandTable& table) {
  table.add("save_scheduled_task", Mode::Sync, [&services](const CommandCall& call) -> Answer {
    Args args(call, services);
    auto server = TRY(args.server());
    auto task = TRY(args.get<scheduled::ScheduledTask>("task"));
    return reply(server->store->save_scheduled_task(std::move(task)));
  });
  table.add("remove_scheduled_task", Mode::Sync, [&services](const CommandCall& call) -> Answer {
    Args args(call, services);
    auto server = TRY(args.server());
    auto id = TRY(args.get<std::string>("id"));
    return reply(server->store->remove_scheduled_task(id));
  });
}

}  // namespace quorbelin::desktop::commands
