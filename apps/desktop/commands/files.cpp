// The workspace file and attachment commands that the engine serves alone: a project's file list,
// the pasted files, saving an edited text file and importing a chat background picture. Each calls
// its engine operation and answers its value or its sentence unchanged; the import runs on the
// pool, the others on the event-loop thread.
#include "commands/args.h"
#include "commands/registry.h"
#include "server.h"

namespace quorbelin::desktop::commands {

void register_files(shell::Services& services, shell::CommandTable& table) {
  auto add = [&](std::string name, Mode mode, auto body) {
    add_engine_command(services, table, std::move(name), mode, body);
  };
  add("list_files", Mode::Sync, engine_call(&Server::list_files, "projectId"));
  add("save_pasted_text", Mode::Sync, engine_call(&Server::save_pasted_text, "text"));
  add("save_pasted_image", Mode::Sync, engine_call(&Server::save_pasted_image, "mimeType", "data", "name"));
  add("save_text_file", Mode::Sync, engine_call(&Server::save_text_file, "path", "text"));
  add("import_background_image", Mode::Async, engine_call(&Server::import_background_image, "path"));
}

}  // namespace quorbelin::desktop::commands
