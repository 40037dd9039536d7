// The settings commands: the interface reads the stored record and writes it back whole.
#include "commands/args.h"
#include "commands/registry.h"
#include "persistence/store.h"
#include "server.h"

namespace quorbelin::desktop::commands {

void register_settings(shell::Services& services, shell::CommandTable& table) {
  table.add("get_settings", Mode::Sync, [&services](const CommandCall& call) -> Answer {
    Args args(call, services);
    auto server = TRY(args.server());
    return json::to_value(server->store->settings());
  });

  table.add("save_settings", Mode::Sync, [&services](const CommandCall& call) -> Answer {
    Args args(call, services);
    auto server = TRY(args.server());
    auto next = TRY(args.get<settings::Settings>("settings"));
    // Showing a newly chosen logo on the window, the tray and the launcher comes with the logo's
    // own work; the stored choice is saved with the rest.
    return reply(server->save_settings(std::move(next)));
  });
}

}  // namespace quorbelin::desktop::commands
