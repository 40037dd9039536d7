// The settings commands: the interface reads the stored record and writes it back whole.
#include "commands/args.h"
#include "commands/registry.h"
#include "server.h"

namespace quorbelin::desktop::commands {

void register_settings(shell::Services& services, shell::CommandTable& table) {
  add_engine_command(services, table, "get_settings", Mode::Sync, engine_call(&Server::settings));
  // Showing a newly chosen logo on the window, the tray and the launcher comes with the logo's own
  // work; the stored choice is saved with the rest.
  add_engine_command(services, table, "save_settings", Mode::Sync, engine_call(&Server::save_settings, "settings"));
}

}  // namespace quorbelin::desktop::commands
