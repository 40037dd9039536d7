// The commands of the skills view: the person's skills folder with its skills, the page's watch
// of that folder, and opening a skill's file in the code editor or the folder in the file manager.
#include <filesystem>

#include "base/utf8.h"
#include "commands/args.h"
#include "commands/registry.h"
#include "persistence/store.h"
#include "server.h"
#include "skills/skills.h"

namespace quorbelin::desktop::commands {

namespace stdfs = std::filesystem;

namespace {

// {dir, skills}: what the page shows of the skills folder.
Json skills_view(const std::string& dir, const std::vector<skills::Skill>& list) {
  Json view = Json::object();
  view["dir"] = dir;
  view["skills"] = json::to_value(list);
  return view;
}

std::string skills_folder(Server& server) { return utf8::make_valid(skills::dir(server.settings()).native()); }

Json current_view(Server& server) { return skills_view(skills_folder(server), skills::all(server.settings())); }

}  // namespace

void register_skills(shell::Services& services, shell::CommandTable& table) {
  auto add = [&](std::string name, Mode mode, auto body) {
    add_engine_command(services, table, std::move(name), mode, body);
  };

  add("list_skills", Mode::Sync, [](Server& server, const Args&) -> Answer { return current_view(server); });

  // The watch starts before the list is read, so a change in between reaches the page too. A
  // later call replaces it, and with it the earlier page's channel.
  add("watch_skills", Mode::Sync, [](Server& server, const Args& args) -> Answer {
    auto channel = TRY(args.channel("onChange"));
    std::string dir = skills_folder(server);
    TRY(server.watch_skills([dir, channel](std::vector<skills::Skill> list) { channel.send(skills_view(dir, list)); }));
    return skills_view(dir, skills::all(server.settings()));
  });

  add("unwatch_skills", Mode::Sync, [](Server& server, const Args&) -> Answer {
    server.unwatch_skills();
    return Json(nullptr);
  });

  // Only a skill's file as listed is opened, also of a skill turned off.
  add("open_skill", Mode::Async, [&services](Server& server, const Args& args) -> Answer {
    auto path = TRY(args.get<std::string>("path"));
    auto listed = skills::all(server.settings());
    if (std::ranges::find(listed, path, &skills::Skill::path) == listed.end())
      return std::unexpected(std::string("That is not a skill"));
    stdfs::path file = path;
    if (!file.has_parent_path() || !file.has_filename()) return std::unexpected(std::string("That is not a skill"));
    return reply(edit_file(services, file.parent_path(), file.filename().native()));
  });

  add("open_skills_folder", Mode::Async, [&services](Server& server, const Args&) -> Answer {
    return reply(open_folder(services, skills::dir(server.settings())));
  });
}

}  // namespace quorbelin::desktop::commands
