// The commands of agent programs and custom agents: installing and detecting a program, its models
// and the built-in agent's model services, creating, listing and opening agent files, and the
// page's subscription to the person's own agents. The
// asynchronous bodies run on the command pool; opening a file goes to the person's code editor.
#include <fmt/format.h>

#include <filesystem>

#include "agents/library.h"
#include "base/utf8.h"
#include "commands/args.h"
#include "commands/registry.h"
#include "provider/api/config.h"
#include "provider/claude/cli.h"
#include "provider/codex/cli.h"
#include "provider/mcp/clis.h"
#include "provider/mcp/config.h"
#include "provider/mcp/pool.h"
#include "provider/probe.h"
#include "server.h"
#include "orchestration/engine_context.h"
#include "usage/fetch/cache.h"

namespace quorbelin::desktop::commands {

namespace stdfs = std::filesystem;
using provider::types::AgentKind;

namespace {

// {dir, agents}: what the page shows of the person's own agents.
Json agents_view(const std::string& dir, const agents::Agents& list) {
  Json view = Json::object();
  view["dir"] = dir;
  view["agents"] = json::to_value(list);
  return view;
}

std::string folder_text(const stdfs::path& folder) { return utf8::make_valid(folder.native()); }

// The diagnostic subcommand a page names, compared exactly; none for any other name.
std::optional<provider::cli_info::Info> diagnostic(std::string_view kind) {
  using provider::cli_info::Info;
  constexpr std::pair<std::string_view, Info> kCommands[] = {
      {"doctor", Info::Doctor}, {"mcp", Info::Mcp}, {"plugins", Info::Plugins}};
  auto known = std::ranges::find(kCommands, kind, &std::pair<std::string_view, Info>::first);
  if (known == std::end(kCommands)) return std::nullopt;
  return known->second;
}

// The body of a program's diagnostic command: a name the page sends that is not one of the three
// is refused before anything runs.
auto diagnostic_command(shell::Services& services, std::string_view program,
                        Result<std::string> (*run)(provider::cli_info::Info)) {
  return [&services, program, run](const CommandCall& call) -> Answer {
    auto kind = TRY(Args(call, services).get<std::string>("kind"));
    auto which = diagnostic(kind);
    if (!which) return std::unexpected(fmt::format("There is no {} command named {}", program, kind));
    return reply(run(*which));
  };
}

}  // namespace

void register_agents(shell::Services& services, shell::CommandTable& table) {
  auto add = [&](std::string name, Mode mode, auto body) {
    add_engine_command(services, table, std::move(name), mode, body);
  };

  add("install_cli", Mode::Async, engine_call(&Server::install_cli, "kind"));
  // The probe's lists are process-wide; the first choice is always the agent's own default.
  table.add("list_models", Mode::Async, [&services](const CommandCall& call) -> Answer {
    auto kind = TRY(Args(call, services).get<AgentKind>("kind"));
    return reply(provider::probe::list_models(kind));
  });
  add("list_agents", Mode::Async, engine_call(&Server::project_agents, "projectId"));

  // Every problem is told inside the status, so the call itself does not fail.
  table.add("detect_agent", Mode::Async, [&services](const CommandCall& call) -> Answer {
    Args args(call, services);
    auto kind = TRY(args.get<AgentKind>("kind"));
    return json::to_value(provider::probe::detect_agent(kind));
  });

  // A failed read arrives as the record's error, so the call itself does not fail.
  add("get_usage", Mode::Async, [](Server& server, const Args& args) -> Answer {
    auto kind = TRY(args.get<AgentKind>("kind"));
    auto refresh = TRY(args.get<bool>("refresh"));
    return json::to_value(server.engine_context()->usage.get(kind, refresh));
  });

  // The built-in agent's model services: their records and secrets, and a service's model list.
  namespace api = provider::api::config;
  add_function_command(services, table, "list_api_providers", Mode::Async, function_call(&api::list));
  add_function_command(services, table, "save_api_provider", Mode::Async,
                       function_call(&api::save, "provider", "key"));
  add_function_command(services, table, "remove_api_provider", Mode::Async, function_call(&api::remove, "id"));
  add_function_command(services, table, "fetch_api_models", Mode::Async, function_call(&api::fetch_models, "query"));

  // The person's own MCP servers: their files and secrets, and a server's connection made anew.
  namespace mcp = provider::mcp::config;
  add_function_command(services, table, "save_mcp_server", Mode::Async,
                       function_call(&mcp::save, "name", "previous", "server"));
  add_function_command(services, table, "remove_mcp_server", Mode::Async, function_call(&mcp::remove, "name"));
  add_function_command(services, table, "restart_mcp_server", Mode::Async, function_call(&mcp::restart, "name"));
  // The list and the budget never wait for a server: they read the files and the pool as it is.
  table.add("list_mcp_servers", Mode::Sync, [](const CommandCall&) -> Answer {
    Json views = Json::array();
    for (const auto& view : mcp::list()) views.push_back(mcp::view_json(view));
    return reply(std::move(views));
  });
  table.add("mcp_tool_budget", Mode::Sync,
            [](const CommandCall&) -> Answer { return reply(Json(provider::mcp::pool::tool_budget())); });

  // The agent programs' own MCP servers, for the projects the person has registered.
  namespace clis = provider::mcp::clis;
  add("list_cli_mcp_servers", Mode::Async, [](Server& server, const Args&) -> Answer {
    Json groups = Json::array();
    for (const auto& group : clis::list(server.settings().projects)) groups.push_back(clis::to_json(group));
    return reply(std::move(groups));
  });
  add("refresh_cli_mcp_server", Mode::Async, [](Server& server, const Args& args) -> Answer {
    auto key = TRY(args.get<std::string>("key"));
    clis::refresh(key, server.settings().projects);
    return reply(Json());
  });
  add("enable_cli_mcp_server", Mode::Async, [](Server& server, const Args& args) -> Answer {
    auto key = TRY(args.get<std::string>("key"));
    return reply(clis::enable(key, server.settings().projects));
  });
  // Only the MCP files the settings pane shows are opened, exactly as it names them.
  add("open_mcp_config", Mode::Async, [&services](Server& server, const Args& args) -> Answer {
    constexpr std::string_view kNot = "That is not an MCP config file";
    stdfs::path file = TRY(args.get<std::string>("path"));
    if (!clis::is_config_file(file, server.settings().projects) || !file.has_parent_path() || !file.has_filename())
      return std::unexpected(std::string(kNot));
    return reply(edit_file(services, file.parent_path(), file.filename().native()));
  });

  // Claude Code's own information and diagnostic subcommands: only the program and its files.
  table.add("claude_info", Mode::Async, [](const CommandCall&) -> Answer { return reply(provider::claude::cli::info()); });
  table.add("claude_command", Mode::Async, diagnostic_command(services, "Claude", provider::claude::cli::command));

  // Codex's own information and diagnostic subcommands: only the program and its files.
  table.add("codex_info", Mode::Async, [](const CommandCall&) -> Answer { return reply(provider::codex::cli::info()); });
  table.add("codex_command", Mode::Async, diagnostic_command(services, "Codex", provider::codex::cli::command));

  add("create_agent", Mode::Async, [&services](Server& server, const Args& args) -> Answer {
    auto name = TRY(args.get<std::string>("name"));
    auto library = server.agent_library();
    std::string folder = folder_text(library->folder());
    TRY(library->create(name));
    // The watcher brings the new file to the page's list by itself.
    return reply(edit_file(services, folder, name + ".md"));
  });

  // Only a file the library lists for that project is opened, exactly as listed.
  add("open_agent", Mode::Async, [&services](Server& server, const Args& args) -> Answer {
    auto path = TRY(args.get<std::string>("path"));
    auto project_id = TRY(args.get<std::optional<std::string>>("projectId"));
    auto listed = server.project_agents(project_id);
    if (std::ranges::find(listed, path, &agents::Agent::path) == listed.end())
      return std::unexpected(std::string("That is not an agent"));
    stdfs::path file = path;
    if (!file.has_parent_path() || !file.has_filename()) return std::unexpected(std::string("That is not an agent"));
    return reply(edit_file(services, file.parent_path(), file.filename().native()));
  });

  // The listener is installed before the list is read, so a change in between reaches the page too.
  // A later call replaces it, and with it the earlier page's channel.
  add("watch_agents", Mode::Sync, [](Server& server, const Args& args) -> Answer {
    auto channel = TRY(args.channel("onChange"));
    auto library = server.agent_library();
    std::string dir = folder_text(library->folder());
    library->subscribe([dir, channel](const agents::SharedAgents& list) { channel.send(agents_view(dir, *list)); });
    return agents_view(dir, *library->list());
  });
}

}  // namespace quorbelin::desktop::commands
