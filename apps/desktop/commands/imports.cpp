// The import commands: counting the conversations another agent program keeps, and importing
// them as threads. Both run on the command pool, since they read other programs' stores; the
// engine's error text reaches the page unchanged.
#include "commands/args.h"
#include "commands/registry.h"
#include "server.h"

namespace quorbelin::desktop::commands {

void register_imports(shell::Services& services, shell::CommandTable& table) {
  auto add = [&](std::string name, auto body) { add_engine_command(services, table, std::move(name), Mode::Async, body); };
  add("scan_imports", engine_call(&Server::scan_imports, "kind"));
  add("import_threads", engine_call(&Server::import_threads, "kinds"));
}

}  // namespace quorbelin::desktop::commands
