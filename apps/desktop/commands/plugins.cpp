// The plug-in commands: the plug-in list as the stored settings find it, and the plug-ins folder
// opened in the file manager (made first when it is missing).
#include "commands/args.h"
#include "commands/registry.h"
#include "plugins/folder.h"
#include "server.h"

namespace quorbelin::desktop::commands {

void register_plugins(shell::Services& services, shell::CommandTable& table) {
  add_engine_command(services, table, "list_plugins", Mode::Sync, [](Server& server, const Args&) -> Answer {
    return reply(plugins::folder::list(server.settings()));
  });
  add_engine_command(services, table, "open_plugins_folder", Mode::Async,
                     [&services](Server& server, const Args&) -> Answer {
                       return reply(open_folder(services, plugins::folder::dir(server.settings())));
                     });
}

}  // namespace quorbelin::desktop::commands
