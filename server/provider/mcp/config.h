// The person's own MCP servers: one small JSON file each in the folder "mcp" of the configuration
// folder, their secret values (environment and header values) kept in the desktop's secret store
// under "mcp/<name>", never in the file.
//
//   auto servers = config::read_config();                  // name -> McpServer, in name order
//   McpServer running = config::resolved(name, server);    // secret values put back
//   TRY(config::save("docs", std::nullopt, server));       // the settings pane's editor
//
// Saving, removing and restarting are serialised by one lock; every read goes to the folder afresh.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/once.h"
#include "base/result.h"

namespace quorbelin::provider::mcp::config {

// The configuration folder, set once at start-up; the first folder given wins.
inline SetOnce<std::filesystem::path> CONFIG_DIR;

using StringMap = std::map<std::string, std::string>;

// One configured server. A file keeps every `env` and `headers` key with an empty value; the values
// live in the secret store.
struct McpServer {
  std::optional<std::string> command;     // "command": program of a stdio server
  std::vector<std::string> args;          // "args"
  StringMap env;                          // "env": values are secret
  std::optional<std::string> url;         // "url": endpoint of a streamable-HTTP server
  StringMap headers;                      // "headers": values are secret
  bool disabled = false;                  // "disabled": not started
  std::vector<std::string> disabled_tools;  // "disabledTools": not offered to the built-in agent
  bool share = false;                     // "share": offered to the agent programs through the relay
  bool operator==(const McpServer&) const = default;
};

// The secret part of one server, stored as compact JSON with both keys present.
struct Secrets {
  StringMap env;      // "env"
  StringMap headers;  // "headers"
  bool operator==(const Secrets&) const = default;
};

// One tool of a live server as the settings pane shows it.
struct ToolInfo {
  std::string name;         // "name"
  std::string description;  // "description"
  bool operator==(const ToolInfo&) const = default;
};

// One MCP tool as a turn of the built-in agent offers it to the model; the bridge process hands a
// call of it back to the application, which runs it on the server. JSON: all six keys, required.
struct TurnTool {
  std::string name;         // "name": the function name the model sees ("mcp__<server>__<tool>")
  std::string server;       // "server"
  std::string tool;         // "tool": the tool's name on its server
  std::string description;  // "description"
  Json parameters;          // "parameters": the tool's input schema, any JSON value
  bool read_only = false;   // "readOnly": the tool only reads
};

// One configured server as the settings pane lists it, with what its connection is doing. The
// `env` and `headers` values are always empty: secret values never reach the interface.
struct ServerView {
  std::string name;
  McpServer server;                  // as its file has it, secret values emptied
  std::string status;                // "starting", "ready", "error" or "off"
  std::vector<ToolInfo> tools;       // the live connection's tools when "ready"
  std::optional<std::string> error;  // why, for "error"
  std::string identity;              // `identity` of the server with its secret values
  std::string file;                  // the server file's full path
};
// {"name", the server's members without defaults, "status", "tools", "error", "identity", "file"}.
Json view_json(const ServerView& view);

// The name of the application's own server in every agent program; no configured server takes it.
inline constexpr std::string_view kOwnServer = "quorbelin";

// The folder of the server files ("mcp" relative to the working folder before start-up set it).
std::filesystem::path dir();
// The file of one server: the folder joined with "<name>.json".
std::filesystem::path file(std::string_view name);
// "mcp/<name>".
std::string secret_id(std::string_view name);
// Not empty, no leading ".", none of / \ : * ? " < > |.
bool valid_name(std::string_view name);

// The text of a server file: indented by two spaces, keys in field order, defaults left out, no
// newline at the end ("{}" when everything is at its default).
std::string file_text(const McpServer& server);

// Every valid server file of the folder, by name in byte order. Files that are not "<name>.json"
// with a valid name, the own server's name, unreadable files and files holding null are left out;
// a file that is not a valid server is set aside as ".bad".
std::map<std::string, McpServer> read_config();
// The one server `name` as `read_config` would list it, reading only its own file.
std::optional<McpServer> read_server(std::string_view name);

// The record as the pool runs it: `disabledTools` empty, `share` false, and every empty `env` and
// `headers` value filled from the secret store when it holds one for that key.
McpServer resolved(std::string_view name, const McpServer& server);

// ---- changing the list -------------------------------------------------------------------------

// Takes the values out of `fresh` (leaving its keys with empty values) and gives the secrets to
// keep: a taken value, or for an empty one the value under the key in `earlier`; empty results are
// left out.
StringMap take_values(StringMap& fresh, const StringMap* earlier);

// Creates, changes or renames (`previous` set and different) a server. Fails with a sentence for
// the person: the name or the record breaks a rule, the name belongs to another server, the secret
// store or the file cannot be written.
Status save(const std::string& name, const std::optional<std::string>& previous, McpServer server);
// Deletes the server's file, drops its live connection and its secrets.
Status remove(const std::string& name);
// Deletes one server file; a missing file counts as deleted.
Status remove_file(std::string_view name);
// Drops the live connection of the name (if any) and reconnects enabled servers in the background.
// Fails only for a name that breaks the name rule (nothing is done then).
Status restart(const std::string& name);
// Whether two records start the same command-line server (command trimmed, args, env).
bool same_server(const McpServer& a, const McpServer& b);
// The enabled command-line servers that are offered to the agent programs, resolved, by name.
std::vector<std::pair<std::string, McpServer>> shared_servers();

// ---- views -------------------------------------------------------------------------------------

// Every valid server file with its live state, by name. Starts the pool's catch-up pass (once per
// call) when an enabled server has no pool entry yet. Never waits for a server.
std::vector<ServerView> list();
// The fingerprint of a server's connection settings: 16 lower-case hexadecimal digits of the
// FNV-1a hash of its command (trimmed), args, env, url and headers as compact JSON.
std::string identity(const McpServer& server);
// 16 lower-case hexadecimal digits of the 64-bit FNV-1a hash of `text`.
std::string fingerprint(std::string_view text);

// Remembers `config_dir` as the folder of the MCP files (a second call keeps the first folder),
// connects every enabled server and starts the relay, each on a thread of its own; returns at once.
void init(const std::filesystem::path& config_dir);

}  // namespace quorbelin::provider::mcp::config

QUORBELIN_RECORD_DECL(quorbelin::provider::mcp::config::McpServer);
QUORBELIN_RECORD_DECL(quorbelin::provider::mcp::config::Secrets);
QUORBELIN_RECORD_DECL(quorbelin::provider::mcp::config::ToolInfo);
QUORBELIN_RECORD_DECL(quorbelin::provider::mcp::config::TurnTool);
