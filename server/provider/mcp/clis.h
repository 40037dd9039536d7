// The MCP servers that Claude Code and Codex configure for themselves, read from their own files
// (never written): listed with their tools for the settings pane, copied into the person's own
// list on request, and routed through the relay into each turn of those programs, together with
// the application's own server.
//
//   auto groups = clis::list(projects);                          // Claude Code's, then Codex's
//   auto args = clis::overrides(AgentKind::Codex, root, thread, relay_file);
//
// Tool lists come from a cache keyed by the server's identity, kept in "mcp-cli-tools.json" in the
// cache folder; a server not in it is listed on a thread of its own and shows "listing" meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "projects/types.h"
#include "provider/mcp/config.h"
#include "provider/types/types.h"

namespace quorbelin::provider::mcp::clis {

using projects::Project;

// One server entry found in an agent program's file.
struct Found {
  std::string name;                    // the entry's key in the file
  std::filesystem::path file;          // where it was read
  config::McpServer server;            // as read; `disabled` from the scope's own rule
  std::optional<std::string> project;  // the registered project's name; none for the user scope
  std::string_view scope;              // "user", "local" or "project"
  bool approved = false;               // the program would start it
};

// One entry as the settings pane lists it.
struct CliServer {
  std::string key;  // `identity` of the server
  std::string name;
  std::string scope;
  std::optional<std::string> project;
  std::string file;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::vector<std::string> env;  // variable names (header names for a URL server); never values
  std::string status;            // "unapproved", "off", "listing", "ready", "error" or "signin"
  bool relayed = false;          // turns reach it through the relay
  std::vector<config::ToolInfo> tools;
  std::optional<std::string> error;
};

// One agent program's servers.
struct CliGroup {
  types::AgentKind agent;
  std::string file;  // the program's main configuration file
  std::vector<CliServer> servers;
};

Json to_json(const CliServer& server);
Json to_json(const CliGroup& group);

// ---- reading the programs' files ----------------------------------------------------------------

// Claude Code's user file ".claude.json".
std::filesystem::path claude_file();
// Codex's "config.toml" in its home folder ("config.toml" relative when there is none).
std::filesystem::path codex_file();

// Claude Code's servers: the user file's, then per project its local entry's and its ".mcp.json"'s.
std::vector<Found> claude_servers(const std::filesystem::path& home_file, const std::vector<Project>& projects);
// Codex's servers: the user file's, then each project's ".codex/config.toml" (trusted: approved).
std::vector<Found> codex_servers(const std::filesystem::path& user_file, const std::vector<Project>& projects);
// Claude Code's entries followed by Codex's.
std::vector<Found> all(const std::vector<Project>& projects);

// A variable's value: this process's when set (even empty), else the login shell's; the answer is
// remembered for the life of the process.
std::optional<std::string> env_var(const std::string& name);

// ---- the settings pane --------------------------------------------------------------------------

// Two groups, Claude Code first, each even when empty.
std::vector<CliGroup> list(const std::vector<Project>& projects);
// One entry with its status from the cache, starting its listing when it has none.
CliServer view(const Found& found, const std::vector<std::pair<std::string, config::McpServer>>& shared);
// Forgets the cached tools of `key` and lists the server again when it may run.
void refresh(const std::string& key, const std::vector<Project>& projects);
// Copies the first entry with `key` into the person's own servers.
Status enable(const std::string& key, const std::vector<Project>& projects);
// Whether the settings pane may open `path`: a ".json" in the MCP folder, either program's main
// file, or a file that holds one of the entries listed.
bool is_config_file(const std::filesystem::path& path, const std::vector<Project>& projects);

// ---- routing into turns -------------------------------------------------------------------------

// This executable as the own server's proxy for `thread_id`, through the turn's relay file: the
// command and its four arguments. None while the relay is not ready.
std::optional<std::pair<std::string, std::vector<std::string>>> own_server(std::string_view thread_id,
                                                                           const std::filesystem::path& relay_file);
// The approved, enabled entries that are one of the person's shared servers, each with the proxy
// arguments that reach the matching shared server.
std::vector<std::pair<std::string, std::vector<std::string>>> shared_relays(
    const std::vector<Found>& found, const std::vector<std::pair<std::string, config::McpServer>>& shared,
    const std::filesystem::path& relay_file);

// Extra arguments of a Claude Code or Codex turn: the own server, and the program's shared servers
// through the relay. Empty for other programs, without a relay file or a ready relay.
std::vector<std::string> overrides(types::AgentKind kind, std::string_view root, std::string_view thread_id,
                                   const std::optional<std::filesystem::path>& relay_file);

// The "mcp" piece of OpenCode's configuration: the own server alone.
std::optional<Json> opencode_config(std::string_view thread_id, const std::optional<std::filesystem::path>& relay_file);

}  // namespace quorbelin::provider::mcp::clis
