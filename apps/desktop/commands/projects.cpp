// The project and sidebar-folder commands: each calls its engine operation on the event-loop
// thread and answers its value or its sentence unchanged. Watching a project sends every batch of
// its file changes to the page as the window event "project-changed".
#include "commands/args.h"
#include "commands/registry.h"
#include "server.h"

namespace quorbelin::desktop::commands {

void register_projects(shell::Services& services, shell::CommandTable& table) {
  auto add = [&](std::string name, auto body) { add_engine_command(services, table, std::move(name), Mode::Sync, body); };
  add("add_project", engine_call(&Server::add_project, "path"));
  add("create_project", engine_call(&Server::create_project, "parent", "name"));
  add("rename_project", engine_call(&Server::rename_project, "id", "name"));
  add("relocate_project", engine_call(&Server::relocate_project, "id", "path"));
  add("remove_project", engine_call(&Server::remove_project, "id"));
  add("create_folder", engine_call(&Server::create_folder, "projectId", "name"));
  add("rename_folder", engine_call(&Server::rename_folder, "id", "name"));
  add("remove_folder", engine_call(&Server::remove_folder, "id"));
  add("list_folders", engine_call(&Server::list_folders));
  add("set_collapsed", engine_call(&Server::set_collapsed_sections, "ids"));
  add("get_collapsed", engine_call(&Server::collapsed_sections));
  add("watch_project", [outbox = services.outbox](Server& server, const Args& args) -> Answer {
    auto id = TRY(args.get<std::string>("projectId"));
    return reply(server.watch_project(id, [outbox](workspace::ProjectChanged changed) {
      outbox->event("project-changed", json::to_value(changed));
    }));
  });
}

}  // namespace quorbelin::desktop::commands
