// The settings commands: the interface reads the stored record and writes it back whole, and reads
// the built-in permission rules to offer them again.
#include "commands/args.h"
#include "commands/registry.h"
#include "logo.h"
#include "permissions/defaults.h"
#include "server.h"

namespace quorbelin::desktop::commands {

void register_settings(shell::Services& services, shell::CommandTable& table) {
  add_engine_command(services, table, "get_settings", Mode::Sync, engine_call(&Server::settings));
  // A newly chosen logo shows on the window, the tray and the launcher once it is stored.
  struct SaveSettings {
    decltype(engine_call(&Server::save_settings, "settings")) save;
    shell::Services* services;
    auto signature(json::TypeScript& ts) const { return save.signature(ts); }
    Answer operator()(Server& server, const Args& args) const {
      std::optional<std::string> before = server.settings().logo;
      Answer answer = save(server, args);
      if (!answer) return answer;
      std::optional<std::string> after = server.settings().logo;
      if (after != before) logo::apply(*services, after);
      return answer;
    }
  };
  add_engine_command(services, table, "save_settings", Mode::Sync,
                     SaveSettings{engine_call(&Server::save_settings, "settings"), &services});
  // The built-in rules as they ship, whatever the person has made of them since.
  add_function_command(services, table, "default_permission_rules", Mode::Async,
                       function_call(&permissions::defaults::default_rules));
}

}  // namespace quorbelin::desktop::commands
