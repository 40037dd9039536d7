// The workspace file commands: opening links, files and folders in the person's other programs,
// reading what the interface previews of a project's files, a project's file list, the pasted files,
// saving an edited text file and importing a chat background picture. A project is named by its id
// and turned into its folder by the engine; every other file and process step is the engine's host
// operation. The asynchronous bodies run on the command pool, so their file work never blocks the
// event loop.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "activation.h"
#include "commands/args.h"
#include "commands/registry.h"
#include "base/unicode.h"
#include "server.h"
#include "system/launch.h"
#include "workspace/fs.h"
#include "workspace/media.h"
#include "workspace/process.h"

namespace quorbelin::desktop::commands {

namespace fs = std::filesystem;

namespace {

bool web_or_mail(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = unicode::lower_ascii(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

// A body that reads `projectId`, finds the project's folder and hands it, with the arguments, to `work`.
template <class Work>
auto with_project_root(Work work) {
  return [work](Server& server, const Args& args) -> Answer {
    auto id = TRY(args.get<std::string>("projectId"));
    auto root = TRY(server.project_root(id));
    return work(root, args);
  };
}

}  // namespace

std::optional<std::string> activation_token(const shell::Services& services) { return activation::token(services); }

Status open_in_viewer(const shell::Services& services, const fs::path& path) {
  auto token = activation_token(services);
  auto opened = system::launch::xdg_open(path.string(), token);
  if (!opened) return fail(fmt::format("Could not open {}: {}", path.string(), opened.error()));
  return {};
}

Status open_folder(const shell::Services& services, const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(fmt::format("Could not create {}: {}", folder.string(), error.message()));
  return open_in_viewer(services, folder);
}

Status chosen_in_save_dialog(const shell::Services& services, const CommandCall& call, std::string_view path) {
  if (!services.save_paths->take(call.page(), path)) return fail("Quorbelin saves only to a file chosen in the save dialog");
  return {};
}

Status edit_file(const shell::Services& services, const fs::path& folder, std::string_view path) {
  auto token = activation_token(services);
  return workspace::process::open_in_editor(folder, path, token);
}

void register_files(shell::Services& services, shell::CommandTable& table) {
  auto add = [&](std::string name, auto body) { add_engine_command(services, table, std::move(name), Mode::Async, body); };

  // Walks the project's folder, which a big project makes slow: on the pool, like the other file work.
  add("list_files", engine_call(&Server::list_files, "projectId"));
  add_engine_command(services, table, "save_pasted_text", Mode::Sync, engine_call(&Server::save_pasted_text, "text"));
  add_engine_command(services, table, "save_pasted_image", Mode::Sync,
                     engine_call(&Server::save_pasted_image, "mimeType", "data", "name"));
  table.add("save_text_file", Mode::Sync, [&services](const CommandCall& call) -> Answer {
    Args args(call, services);
    auto server = TRY(args.server());
    auto path = TRY(args.get<std::string>("path"));
    auto text = TRY(args.get<std::string>("text"));
    TRY(chosen_in_save_dialog(services, call, path));
    return reply(server->save_text_file(path, text));
  });
  add("import_background_image", engine_call(&Server::import_background_image, "path"));

  table.add("open_url", Mode::Async, [&services](const CommandCall& call) -> Answer {
    Args args(call, services);
    auto url = TRY(args.get<std::string>("url"));
    if (!web_or_mail(url)) return std::unexpected(std::string("Quorbelin only opens web and mail links"));
    auto opened = system::launch::xdg_open(url, activation_token(services));
    if (!opened) return std::unexpected(fmt::format("Could not open the link: {}", opened.error()));
    return Json(nullptr);
  });

  table.add("is_folder", Mode::Sync, [&services](const CommandCall& call) -> Answer {
    Args args(call, services);
    auto path = TRY(args.get<std::string>("path"));
    std::error_code error;
    return Json(!path.empty() && fs::is_directory(path, error) && !error);
  });

  add("reveal_file", [&services](Server& server, const Args& args) -> Answer {
    auto id = TRY(args.get<std::optional<std::string>>("projectId"));
    auto path = TRY(args.get<std::string>("path"));
    fs::path target = path;
    if (id) target = TRY(server.project_root(*id)) / path;  // an absolute path stands as it is
    std::error_code error;
    if (!fs::exists(fs::status(target, error))) return std::unexpected(fmt::format("{} no longer exists", target.string()));
    return reply(system::launch::reveal(target, activation_token(services)));
  });

  add("open_in_editor", with_project_root([&services](const fs::path& root, const Args& args) -> Answer {
        auto path = TRY(args.get<std::string>("path"));
        return reply(edit_file(services, root, path));
      }));

  add("open_file", with_project_root([&services](const fs::path& root, const Args& args) -> Answer {
        auto path = TRY(args.get<std::string>("path"));
        auto resolved = TRY(workspace::fs::resolve_inside(root, path));
        return reply(open_in_viewer(services, resolved));
      }));

  add("read_file", with_project_root([](const fs::path& root, const Args& args) -> Answer {
        auto path = TRY(args.get<std::string>("path"));
        return reply(workspace::fs::read_file(root, path));
      }));

  add("missing_files", with_project_root([](const fs::path& root, const Args& args) -> Answer {
        auto paths = TRY(args.get<std::vector<std::string>>("paths"));
        return reply(workspace::fs::missing_files(root, paths));
      }));

  add("file_media", with_project_root([](const fs::path& root, const Args& args) -> Answer {
        auto paths = TRY(args.get<std::vector<std::string>>("paths"));
        return reply(workspace::media::file_media(root, paths));
      }));
}

}  // namespace quorbelin::desktop::commands
