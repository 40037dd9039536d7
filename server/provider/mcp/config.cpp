// The MCP server records, the server files and the changes the settings pane makes to them.
#include "provider/mcp/config.h"

#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/record.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "provider/api/config.h"
#include "provider/mcp/pool.h"
#include "provider/mcp/relay.h"
#include "system/dirs.h"
#include "system/fs.h"
#include "system/os_error.h"

namespace mcp_config = quorbelin::provider::mcp::config;
using mcp_config::McpServer;
using mcp_config::Secrets;
using mcp_config::ToolInfo;
using mcp_config::TurnTool;

// The key names double as the format of the server files and as the keys view_json copies into its
// output, so renaming one changes both. The skip_ forms keep unset, empty and false members out of
// the file.
template <>
struct quorbelin::json::RecordInfo<McpServer> {
  static constexpr std::string_view name = "McpServer";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      skip_none("command", &McpServer::command), skip_empty("args", &McpServer::args),
      skip_empty("env", &McpServer::env), skip_none("url", &McpServer::url),
      skip_empty("headers", &McpServer::headers), skip_false("disabled", &McpServer::disabled),
      skip_empty("disabledTools", &McpServer::disabled_tools), skip_false("share", &McpServer::share));
};
QUORBELIN_RECORD_DEF(McpServer);

// The text save puts in the secret store under secret_id, and that resolved reads back to fill the
// values the server file leaves empty.
template <>
struct quorbelin::json::RecordInfo<Secrets> {
  static constexpr std::string_view name = "Secrets";
  static constexpr auto fields =
      std::make_tuple(field("env", &Secrets::env), field("headers", &Secrets::headers));
};
QUORBELIN_RECORD_DEF(Secrets);

template <>
struct quorbelin::json::RecordInfo<ToolInfo> {
  static constexpr std::string_view name = "ToolInfo";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(required("name", &ToolInfo::name), required("description", &ToolInfo::description));
};
QUORBELIN_RECORD_DEF(ToolInfo);

template <>
struct quorbelin::json::RecordInfo<TurnTool> {
  static constexpr std::string_view name = "TurnTool";
  static constexpr auto fields = std::make_tuple(
      required("name", &TurnTool::name), required("server", &TurnTool::server),
      required("tool", &TurnTool::tool), required("description", &TurnTool::description),
      required("parameters", &TurnTool::parameters), required("readOnly", &TurnTool::read_only));
};
QUORBELIN_RECORD_DEF(TurnTool);

namespace quorbelin::provider::mcp::config {

namespace {

namespace stdfs = std::filesystem;
namespace keys = provider::api::config;

constexpr std::string_view kBadName = "The name cannot start with a dot or have any of / \\ : * ? \" < > |";

// Serialises save and remove.
std::mutex WRITE;

// An empty value in a server file marks a variable or header whose real value may be in the secret
// store.
bool any_empty(const StringMap& map) {
  for (const auto& [key, value] : map)
    if (value.empty()) return true;
  return false;
}

// Fills gaps without adding keys: a value written in the file wins over the stored one, and a
// stored key that the file no longer has is ignored.
void fill_empty(StringMap& map, const StringMap& stored) {
  for (auto& [key, value] : map)
    if (value.empty())
      if (auto it = stored.find(key); it != stored.end()) value = it->second;
}

Status check_name(std::string_view name) {
  if (!valid_name(name)) return fail(std::string(kBadName));
  return {};
}

}  // namespace

// Until init has set CONFIG_DIR this is the relative folder "mcp", resolved against the working
// directory.
stdfs::path dir() {
  const stdfs::path* config = CONFIG_DIR.get();
  return config ? *config / "mcp" : stdfs::path("mcp");
}

// Does not check the name. Callers pass it through valid_name first, since a name with a separator
// would point outside the folder.
stdfs::path file(std::string_view name) {
  return dir() / fmt::format("{}.json", name);
}

std::string secret_id(std::string_view name) {
  return fmt::format("mcp/{}", name);
}

// Refusing a leading dot also rules out "." and "..". Dots further in are allowed, so "a.b" is a
// name and its file is "a.b.json".
bool valid_name(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find_first_of("/\\:*?\"<>|") == std::string_view::npos;
}

std::string file_text(const McpServer& server) {
  // The record's value keeps the field order and leaves defaults out; the file is indented for the
  // person who opens it, and ends at its closing brace.
  Json value = json::to_value(server);
  // The replace handler turns invalid UTF-8 into the replacement character; the library's default
  // handler would throw instead.
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Servers come back in name order. A folder that is missing or cannot be opened gives an empty
// map, and an error midway ends the walk with what was read so far. Files that read_server turns
// down are left out without an error.
std::map<std::string, McpServer> read_config() {
  std::map<std::string, McpServer> servers;
  std::error_code error;
  stdfs::directory_iterator it(dir(), error), end;
  for (; !error && it != end; it.increment(error)) {
    std::string file_name = it->path().filename().string();
    if (!utf8::is_valid(file_name) || !file_name.ends_with(".json")) continue;
    std::string name = file_name.substr(0, file_name.size() - 5);
    if (auto server = read_server(name)) servers.emplace(std::move(name), std::move(*server));
  }
  return servers;
}

std::optional<McpServer> read_server(std::string_view name) {
  // The own server's name belongs to the application in every agent program; a file taking it
  // would pass another program's tools off as the application's.
  if (!utf8::is_valid(name) || !valid_name(name) || name == kOwnServer) return std::nullopt;
  stdfs::path path = file(name);
  std::error_code kind_error;
  if (stdfs::is_directory(path, kind_error)) return std::nullopt;
  return system::fs::read_json_or_default<std::optional<McpServer>>(path);
}

// Gives the server with its secrets filled in. The tool choices and the share flag are reset, so
// copies that differ in nothing else compare alike. If the secret store has no entry or its text
// does not parse, the empty values stay empty.
McpServer resolved(std::string_view name, const McpServer& server) {
  McpServer copy = server;
  copy.disabled_tools.clear();
  copy.share = false;
  // With nothing to fill, the secret store is left alone, which spares a keyring that might ask to
  // be unlocked.
  if (!any_empty(copy.env) && !any_empty(copy.headers)) return copy;
  auto text = keys::read_secret(secret_id(name));
  if (!text) return copy;
  auto stored = json::from_text<Secrets>(*text);
  if (!stored) return copy;
  fill_empty(copy.env, stored->env);
  fill_empty(copy.headers, stored->headers);
  return copy;
}

// ---- changing the list -------------------------------------------------------------------------

StringMap take_values(StringMap& fresh, const StringMap* earlier) {
  // Moves the values out of `fresh`, leaving its keys with empty values for the file. An empty
  // value means "keep the earlier one": fresh {A: "", B: "x"} with earlier {A: "1", C: "2"}
  // returns {A: "1", B: "x"}, and C is dropped. A key with no value in either place stays in the
  // file but gets no secret.
  StringMap secrets;
  for (auto& [key, slot] : fresh) {
    std::string value = std::exchange(slot, std::string());
    if (value.empty() && earlier)
      if (auto it = earlier->find(key); it != earlier->end()) value = it->second;
    if (!value.empty()) secrets.emplace(key, std::move(value));
  }
  return secrets;
}

// Adds, changes or renames a server. All checks on the input come before the lock and before
// anything is written; then secrets, file, removal of the old name and the pool follow in that
// order.
Status save(const std::string& given_name, const std::optional<std::string>& previous, McpServer server) {
  std::string name(unicode::trim(given_name));
  if (name.empty()) return fail("Give the server a name");
  TRY(check_name(name));
  if (name == kOwnServer) return fail(fmt::format("{} is the name of Quorbelin's own server", kOwnServer));
  if (previous) TRY(check_name(*previous));
  // Exactly one of command and URL must be given: a command that is blank, or that comes with a
  // URL, is refused too.
  if (!server.command) {
    if (!server.url) return fail("Give a command or a URL");
    if (!server.url->starts_with("http://") && !server.url->starts_with("https://"))
      return fail("The URL must start with http:// or https://");
  } else if (server.url || unicode::trim(*server.command).empty()) {
    return fail("Give a command or a URL");
  }

  std::lock_guard lock(WRITE);
  bool renamed = previous && *previous != name;
  std::error_code exists_error;
  // Saving under the same name is an edit and may overwrite; a new or renamed server must not
  // replace another one's file.
  if ((!previous || renamed) && stdfs::exists(file(name), exists_error))
    return fail(fmt::format("There is already a server named {}", name));

  // On a rename the values left empty are taken from the old name's server. For a new server
  // nothing is found and `earlier` stays blank.
  const std::string& source = renamed ? *previous : name;
  McpServer earlier;
  auto stored = read_config();
  if (auto it = stored.find(source); it != stored.end()) earlier = resolved(source, it->second);

  Secrets secrets{take_values(server.env, &earlier.env), take_values(server.headers, &earlier.headers)};
  // Stored before the file is written, so a secret store that refuses leaves the server file as it
  // was. With no values left, an old entry is deleted so that resolved cannot pick it up.
  if (!secrets.env.empty() || !secrets.headers.empty())
    TRY(keys::store_secret(secret_id(name), json::to_text(secrets)));
  else
    keys::delete_secret(secret_id(name));

  // take_values has emptied the env and header values by now, so the file holds their names alone.
  TRY(system::fs::write_private(file(name), file_text(server)));

  if (renamed) {
    if (auto removed = remove_file(*previous); !removed) {
      // Keep one server, not two: the new file and its secrets go again, the old server stays.
      (void)remove_file(name);
      keys::delete_secret(secret_id(name));
      return removed;
    }
    pool::drop(*previous);
    keys::delete_secret(secret_id(*previous));
  }
  pool::restart_changed();
  return {};
}

// A file that is already gone counts as removed. It takes no lock because save and remove call it
// while holding WRITE, which is not recursive.
Status remove_file(std::string_view name) {
  if (::unlink(file(name).c_str()) == 0 || errno == ENOENT) return {};
  return fail(system::last_os_error());
}

Status remove(const std::string& name) {
  TRY(check_name(name));
  std::lock_guard lock(WRITE);
  // The file goes first: if that fails, the running server and its secrets are left untouched.
  TRY(remove_file(name));
  pool::drop(name);
  keys::delete_secret(secret_id(name));
  return {};
}

// Succeeds for any valid name, whether or not such a server exists. No file changes here, so WRITE
// is not needed.
Status restart(const std::string& name) {
  TRY(check_name(name));
  pool::drop(name);
  pool::restart_changed();
  return {};
}

// Compares how two programs are started, so URL servers never match, not even with themselves.
// Space around the command is ignored, while the arguments must agree in order. Env values are
// compared exactly, so pass servers whose secrets are filled in.
bool same_server(const McpServer& a, const McpServer& b) {
  return a.command && b.command && unicode::trim(*a.command) == unicode::trim(*b.command) && a.args == b.args &&
         a.env == b.env;
}

std::vector<std::pair<std::string, McpServer>> shared_servers() {
  std::vector<std::pair<std::string, McpServer>> shared;
  // URL servers are left out even when marked as shared.
  for (const auto& [name, server] : read_config())
    if (server.share && !server.disabled && server.command) shared.emplace_back(name, resolved(name, server));
  return shared;
}

// ---- views -------------------------------------------------------------------------------------

Json view_json(const ServerView& view) {
  Json out{{"name", view.name}};
  Json server = json::to_value(view.server);
  // The server's members are laid flat beside the view's own, so a record field called "status",
  // "tools", "error", "identity" or "file" would be overwritten below, and one called "name" would
  // replace the name.
  for (auto& [key, value] : server.items()) out[key] = value;
  out["status"] = view.status;
  out["tools"] = json::to_value(view.tools);
  out["error"] = view.error ? Json(*view.error) : Json();
  out["identity"] = view.identity;
  out["file"] = view.file;
  return out;
}

// Covers what defines the server and leaves out its name, `disabled`, the tool choices and
// `share`, so toggling those keeps the identity. Empty env values hash differently from filled
// ones, hence list passes the resolved server.
std::string identity(const McpServer& server) {
  Json text = Json::object();
  // Written member by member in byte order of the keys, as the fingerprint is defined.
  text["args"] = server.args;
  text["command"] = server.command ? Json(std::string(unicode::trim(*server.command))) : Json();
  text["env"] = server.env;
  text["headers"] = server.headers;
  text["url"] = server.url ? Json(*server.url) : Json();
  return fingerprint(json::write(text));
}

std::string fingerprint(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;  // 64-bit FNV-1a
  // The bytes must be unsigned: a negative char would be sign-extended and disturb the upper bits.
  // The product wraps modulo 2^64 by design, and empty text yields the starting value,
  // "cbf29ce484222325".
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

std::vector<ServerView> list() {
  struct Read {
    std::string name;
    McpServer file;
    McpServer running;
  };
  // The files and the secret store are read before the pool is locked: a keyring that asks to be
  // unlocked must not hold up the pool's other users.
  std::vector<Read> servers;
  for (auto& [name, server] : read_config()) {
    // Must come before `server` is moved from on the next line.
    McpServer running = resolved(name, server);
    servers.push_back({name, std::move(server), std::move(running)});
  }

  std::vector<ServerView> views;
  auto map = pool::pool();
  // One enabled server without a pool entry is reason enough for the call, which is not made per
  // server, so the search stops there.
  for (const Read& read : servers)
    if (!read.file.disabled && !map->contains(read.name)) {
      pool::restart_changed();
      break;
    }
  for (const Read& read : servers) {
    ServerView view{.name = read.name, .server = read.file, .status = "starting"};
    // The view shows names without values, including values someone typed into the file by hand.
    // The identity below comes from `running`, which still has them.
    for (auto& [key, value] : view.server.env) value.clear();
    for (auto& [key, value] : view.server.headers) value.clear();
    view.identity = identity(read.running);
    view.file = utf8::make_valid(file(read.name).native());
    auto it = map->find(read.name);
    if (read.file.disabled) {
      // Being disabled wins over whatever the pool still holds. An entry started with other
      // settings than the file's is passed over, and the view stays at "starting".
      view.status = "off";
    } else if (it != map->end() && it->second->server == read.running) {
      pool::Entry& entry = *it->second;
      // Does not wait, because the pool is locked here: an entry in use elsewhere is shown as
      // "starting" for this call.
      std::unique_lock lock(entry.mutex, std::try_to_lock);
      if (lock) {
        if (auto* failed = std::get_if<std::string>(&entry.state)) {
          view.status = "error";
          view.error = *failed;
        } else if (auto* conn = std::get_if<std::shared_ptr<pool::Conn>>(&entry.state)) {
          // A connection can outlive its server's process, so it is asked before its tools are
          // shown.
          if ((*conn)->alive()) {
            view.status = "ready";
            view.tools = (*conn)->tool_infos();
          } else {
            view.status = "error";
            view.error = "The server exited";
          }
        }
      }
    }
    views.push_back(std::move(view));
  }
  return views;
}

void init(const stdfs::path& config_dir) {
  // Has to come first, since dir() would otherwise fall back to the relative folder.
  CONFIG_DIR.set(config_dir);
  pool::restart_changed();
  relay::start(system::dirs::dirs().state);
}

}  // namespace quorbelin::provider::mcp::config
