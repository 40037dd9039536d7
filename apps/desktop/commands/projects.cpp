// The project and sidebar-folder commands: each calls its engine operation on the event-loop
// thread and answers its value or its sentence unchanged.
#include "commands/args.h"
#include "commands/registry.h"
#include "server.h"

namespace quorbelin::desktop::commands {

void register_projects(shell::Services& services, shell::CommandTable& table) {
  using Text = std::string;
  // A command of one engine call: `body` gets the engine and the arguments read so far.
  auto add = [&](std::string name, auto body) {
    table.add(std::move(name), Mode::Sync, [&services, body](const CommandCall& call) -> Answer {
      Args args(call, services);
      auto server = TRY(args.server());
      return body(*server, args);
    });
  };

  add("add_project", [](Server& s, const Args& a) -> Answer { return reply(s.add_project(TRY(a.get<Text>("path")))); });
  add("create_project", [](Server& s, const Args& a) -> Answer {
    auto parent = TRY(a.get<Text>("parent"));
    auto name = TRY(a.get<Text>("name"));
    return reply(s.create_project(parent, name));
  });
  add("rename_project", [](Server& s, const Args& a) -> Answer {
    auto id = TRY(a.get<Text>("id"));
    auto name = TRY(a.get<Text>("name"));
    return reply(s.rename_project(id, name));
  });
  add("relocate_project", [](Server& s, const Args& a) -> Answer {
    auto id = TRY(a.get<Text>("id"));
    auto path = TRY(a.get<Text>("path"));
    return reply(s.relocate_project(id, path));
  });
  add("remove_project", [](Server& s, const Args& a) -> Answer { return reply(s.remove_project(TRY(a.get<Text>("id")))); });
  add("create_folder", [](Server& s, const Args& a) -> Answer {
    auto project = TRY(a.get<Text>("projectId"));
    auto name = TRY(a.get<Text>("name"));
    return reply(s.create_folder(project, name));
  });
  add("rename_folder", [](Server& s, const Args& a) -> Answer {
    auto id = TRY(a.get<Text>("id"));
    auto name = TRY(a.get<Text>("name"));
    return reply(s.rename_folder(id, name));
  });
  add("remove_folder", [](Server& s, const Args& a) -> Answer { return reply(s.remove_folder(TRY(a.get<Text>("id")))); });
  add("list_folders", [](Server& s, const Args&) -> Answer { return json::to_value(s.list_folders()); });
  add("set_collapsed", [](Server& s, const Args& a) -> Answer {
    return reply(s.set_collapsed_sections(TRY(a.get<std::vector<Text>>("ids"))));
  });
  add("get_collapsed", [](Server& s, const Args&) -> Answer { return json::to_value(s.collapsed_sections()); });
}

}  // namespace quorbelin::desktop::commands
