// The agent programs' own MCP servers: reading their files, the tool-list cache, and the arguments
// that route the person's shared servers and the application's own server into their turns.
#include "provider/mcp/clis.h"

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <toml++/toml.h>

#include "base/locked.h"
#include "base/record.h"
#include "base/utf8.h"
#include "logging/core/log.h"
#include "provider/claude/config.h"
#include "provider/codex/config.h"
#include "provider/locate.h"
#include "provider/mcp/pool.h"
#include "provider/mcp/relay.h"
#include "system/dirs.h"
#include "system/environment.h"
#include "system/fs.h"

namespace quorbelin::provider::mcp::clis {

namespace {

namespace stdfs = std::filesystem;
using config::McpServer;
using config::ToolInfo;
using types::AgentKind;

constexpr std::string_view kTarget = "quorbelin_server::provider::mcp::clis";
// 3900000 milliseconds is the 3900 seconds below, 65 minutes. Claude and OpenCode are given the
// first, Codex the second, so the two must change together.
constexpr int64_t kOwnTimeoutMs = 3900000;
constexpr int64_t kOwnTimeoutS = 3900;

std::string shown(const stdfs::path& path) {
  return utf8::make_valid(path.native());
}

// A JSON file's value; null when it is missing, unreadable or not JSON.
Json read_json(const stdfs::path& path) {
  auto text = system::fs::detail::read_utf8(path);
  if (!text) return Json();
  auto value = json::parse(*text);
  return value ? std::move(*value) : Json();
}

// Gives a reference into the object, or to a shared null when the value is not an object or lacks
// the key, so lookups can be nested without checks between them. The result is good just as long
// as the object it came from lives.
const Json& member(const Json& object, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

bool lists(const Json& array, std::string_view name) {
  if (!array.is_array()) return false;
  for (const Json& item : array)
    if (item.is_string() && item.get_ref<const std::string&>() == name) return true;
  return false;
}

// The members of a "mcpServers" object that read as server records, in byte order of their names.
std::vector<std::pair<std::string, McpServer>> servers_of(const Json& servers) {
  std::vector<std::pair<std::string, McpServer>> out;
  if (!servers.is_object()) return out;
  for (auto& [name, value] : servers.items())
    if (auto server = json::from_value<McpServer>(value)) out.emplace_back(name, std::move(*server));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// ---- Codex's TOML -------------------------------------------------------------------------------

std::optional<toml::table> read_toml(const stdfs::path& path) {
  auto text = system::fs::detail::read_utf8(path);
  if (!text) return std::nullopt;
  // The exception is caught here, so a file with a syntax error, perhaps half edited, counts the
  // same as a missing one and its servers drop out until it parses again.
  try {
    return toml::parse(*text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// Takes a null node, as t.get gives for a missing key, and answers with an empty map. Entries that
// are not strings are left out: from PORT = 8080 and HOST = "x" just HOST remains.
config::StringMap strings_of(const toml::node* node) {
  config::StringMap out;
  if (auto* table = node ? node->as_table() : nullptr)
    for (auto& [key, value] : *table)
      if (auto text = value.value<std::string>(); text && value.is_string()) out.emplace(std::string(key.str()), *text);
  return out;
}

// Project, scope and approval are stamped on each entry as given; the caller has to work them out.
// A name whose value is not a table still yields an entry, with an empty server record.
std::vector<Found> codex_entries(const stdfs::path& file, std::optional<std::string> project, std::string_view scope,
                                 bool approved) {
  std::vector<Found> found;
  auto table = read_toml(file);
  if (!table) return found;
  auto* servers = (*table)["mcp_servers"].as_table();
  if (!servers) return found;
  std::vector<std::string> names;
  for (auto& [key, value] : *servers) names.emplace_back(key.str());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    McpServer server;
    if (auto* entry = (*servers)[name].as_table()) {
      const toml::table& t = *entry;
      if (auto* command = t["command"].as_string()) server.command = command->get();
      if (auto* args = t["args"].as_array())
        for (auto& item : *args)
          if (auto* text = item.as_string()) server.args.push_back(text->get());
      server.env = strings_of(t.get("env"));
      if (auto* url = t["url"].as_string()) server.url = url->get();
      server.headers = strings_of(t.get("http_headers"));
      // The header is filled in at reading time and replaces an Authorization from http_headers:
      // bearer_token_env_var = "TOKEN" with TOKEN=abc gives Bearer abc. If the variable is set
      // nowhere, http_headers stands unchanged.
      if (auto* bearer = t["bearer_token_env_var"].as_string())
        if (auto value = env_var(bearer->get())) server.headers["Authorization"] = "Bearer " + *value;
      if (auto* enabled = t["enabled"].as_boolean()) server.disabled = !enabled->get();
    }
    found.push_back({name, file, std::move(server), project, scope, approved});
  }
  return found;
}

// ---- the tool cache -----------------------------------------------------------------------------

struct Cached {
  // Pending marks a key whose probe is under way, which keeps a second one from starting. The
  // tools have meaning in the Tools state and the error in the Failure state.
  enum class State { Pending, Tools, Failure } state = State::Pending;
  std::vector<ToolInfo> tools;
  std::string error;
};
using Cache = std::map<std::string, Cached>;

stdfs::path cache_file() {
  return system::dirs::dirs().cache / "mcp-cli-tools.json";
}

Cache load_cache() {
  Cache cache;
  Json stored = read_json(cache_file());
  if (!stored.is_object()) return cache;
  // What is loaded starts out as Tools, so a server listed in an earlier run shows its tools
  // without a new probe until refresh drops the key. A stored value that is not a tool list is
  // skipped.
  for (auto& [key, value] : stored.items())
    if (auto tools = json::from_value<std::vector<ToolInfo>>(value))
      cache[key] = Cached{Cached::State::Tools, std::move(*tools), {}};
  return cache;
}

Locked<Cache>& TOOLS() {
  static auto* cache = [] {
    auto* made = new Locked<Cache>;  // kept to the end of the process, as probe threads may be
    made->with([](Cache& c) { c = load_cache(); });
    return made;
  }();
  return *cache;
}

// Pending and Failure entries are left out, so the next run probes those servers again. Probe
// threads call this while they hold the TOOLS lock, which keeps their writes from overlapping. A
// failed write is ignored, as its cost is another probe.
void save_cache(const Cache& cache) {
  Json out = Json::object();
  for (const auto& [key, entry] : cache)
    if (entry.state == Cached::State::Tools) out[key] = json::to_value(entry.tools);
  (void)system::fs::write_private(cache_file(), json::write(out));
}

// An inner none records that a variable is set nowhere, so a miss is remembered like a value.
// Entries are not dropped, and a variable changed later keeps its first value here.
Locked<std::map<std::string, std::optional<std::string>>>& VARS =
    *new Locked<std::map<std::string, std::optional<std::string>>>;

bool same_as_any(const McpServer& server, const std::vector<std::pair<std::string, McpServer>>& shared) {
  return std::any_of(shared.begin(), shared.end(),
                     [&](const auto& item) { return config::same_server(item.second, server); });
}

std::optional<std::string> executable() {
  auto path = locate::own_executable();
  if (!path) return std::nullopt;
  return shown(*path);
}

}  // namespace

// ---- records --------------------------------------------------------------------------------------

Json to_json(const CliServer& s) {
  auto optional = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(); };
  return Json{{"key", s.key},
              {"name", s.name},
              {"scope", s.scope},
              {"project", optional(s.project)},
              {"file", s.file},
              {"command", optional(s.command)},
              {"args", s.args},
              {"url", optional(s.url)},
              {"env", s.env},
              {"status", s.status},
              {"relayed", s.relayed},
              {"tools", json::to_value(s.tools)},
              {"error", optional(s.error)}};
}

Json to_json(const CliGroup& group) {
  Json servers = Json::array();
  for (const auto& server : group.servers) servers.push_back(to_json(server));
  return Json{{"agent", json::to_value(group.agent)}, {"file", group.file}, {"servers", std::move(servers)}};
}

// ---- reading ----------------------------------------------------------------------------------------

stdfs::path claude_file() {
  return claude::config::settings_file();
}

stdfs::path codex_file() {
  auto home = codex::config::home();
  return home ? *home / "config.toml" : stdfs::path("config.toml");
}

// Gathers from three places: servers for the whole user, servers kept for one project in the same
// home file (local), and those in the project's own .mcp.json. The first two count as approved;
// the third needs the person's consent on record. One name may therefore occur several times in
// the result.
std::vector<Found> claude_servers(const stdfs::path& home_file, const std::vector<Project>& projects) {
  std::vector<Found> found;
  Json home = read_json(home_file);
  auto folder = claude::config::home();
  Json settings = folder ? read_json(*folder / "settings.json") : Json();
  for (auto& [name, server] : servers_of(member(home, "mcpServers")))
    found.push_back({name, home_file, std::move(server), std::nullopt, "user", true});
  for (const Project& project : projects) {
    const Json& entry = member(member(home, "projects"), project.path);
    auto off = [&](const std::string& name) {
      return lists(member(entry, "disabledMcpServers"), name) || lists(member(entry, "disabledMcpjsonServers"), name);
    };
    for (auto& [name, server] : servers_of(member(entry, "mcpServers"))) {
      server.disabled = off(name);
      found.push_back({name, home_file, std::move(server), project.name, "local", true});
    }
    stdfs::path shared_file = stdfs::path(project.path) / ".mcp.json";
    for (auto& [name, server] : servers_of(member(read_json(shared_file), "mcpServers"))) {
      server.disabled = off(name);
      // Consent can come from the project's entry or from the user settings, and in either by a
      // switch for all or by name. With enabledMcpjsonServers = ["gh"] and nothing else set, gh is
      // approved and a neighbour db is not. A switch has to be the boolean true; a missing one is
      // null and does not match.
      bool approved = member(entry, "enableAllProjectMcpServers") == Json(true) ||
                      lists(member(entry, "enabledMcpjsonServers"), name) ||
                      member(settings, "enableAllProjectMcpServers") == Json(true) ||
                      lists(member(settings, "enabledMcpjsonServers"), name);
      found.push_back({name, shared_file, std::move(server), project.name, "project", approved});
    }
  }
  return found;
}

// The user file is read for its servers and once more for the trust levels, since a project's own
// file cannot vouch for itself. Servers of an untrusted project are still returned, marked as not
// approved, so that they can be shown.
std::vector<Found> codex_servers(const stdfs::path& user_file, const std::vector<Project>& projects) {
  std::vector<Found> found = codex_entries(user_file, std::nullopt, "user", true);
  auto user = read_toml(user_file);
  for (const Project& project : projects) {
    stdfs::path file = stdfs::path(project.path) / ".codex" / "config.toml";
    if (file == user_file) continue;  // a project in the home folder: its file is the user file
    bool trusted = false;
    if (user)
      if (auto* level = (*user)["projects"][project.path]["trust_level"].as_string()) trusted = level->get() == "trusted";
    auto entries = codex_entries(file, project.name, "project", trusted);
    found.insert(found.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  }
  return found;
}

// Claude's entries come first, which decides whose copy enable takes when both programs list the
// same server.
std::vector<Found> all(const std::vector<Project>& projects) {
  std::vector<Found> found = claude_servers(claude_file(), projects);
  auto codex = codex_servers(codex_file(), projects);
  found.insert(found.end(), std::make_move_iterator(codex.begin()), std::make_move_iterator(codex.end()));
  return found;
}

std::optional<std::string> env_var(const std::string& name) {
  return VARS.with([&](auto& vars) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    std::optional<std::string> value;
    // This process's own variable goes first; one that is unset or not valid UTF-8 gives way to
    // the login environment. All of it runs under the lock, so two callers asking for one name
    // cause one lookup.
    if (const char* set = std::getenv(name.c_str()); set && utf8::is_valid(set))
      value = set;
    else
      value = system::environment::login_var(name);
    vars.emplace(name, value);
    return value;
  });
}

// ---- the settings pane ----------------------------------------------------------------------------

CliServer view(const Found& found, const std::vector<std::pair<std::string, McpServer>>& shared) {
  const McpServer& s = found.server;
  CliServer out{.key = config::identity(s),
                .name = found.name,
                .scope = std::string(found.scope),
                .project = found.project,
                .file = shown(found.file),
                .command = s.command,
                .args = s.args,
                .url = s.url};
  // Names alone go into the record, headers for a URL server and variables for a command; their
  // values can be secrets, such as the bearer token read above.
  for (const auto& [name, value] : s.url ? s.headers : s.env) out.env.push_back(name);
  out.relayed = found.approved && !s.disabled && relay::relay_ready() && same_as_any(s, shared);
  // Both early returns come before the cache is touched, so viewing an unapproved or disabled
  // server starts no probe. One that is both shows as unapproved.
  if (!found.approved) {
    out.status = "unapproved";
    return out;
  }
  if (s.disabled) {
    out.status = "off";
    return out;
  }
  bool start = false;
  // The check and the Pending entry are one step under the lock, so of two views of a new key just
  // one starts a probe. The thread is started after the lock is released.
  TOOLS().with([&](Cache& cache) {
    auto it = cache.find(out.key);
    if (it == cache.end()) {
      cache[out.key] = Cached{};
      start = true;
      out.status = "listing";
      return;
    }
    const Cached& entry = it->second;
    switch (entry.state) {
      case Cached::State::Pending:
        out.status = "listing";
        break;
      case Cached::State::Tools:
        out.status = "ready";
        out.tools = entry.tools;
        break;
      case Cached::State::Failure:
        // This rests on the wording of the probe's error: a URL server whose text contains
        // answered 401 or answered 403 asks for sign-in, without the text; the same words from a
        // command are an ordinary error.
        if (s.url && (entry.error.find("answered 401") != std::string::npos ||
                      entry.error.find("answered 403") != std::string::npos)) {
          out.status = "signin";
        } else {
          out.status = "error";
          out.error = entry.error;
        }
        break;
    }
  });
  if (start) {
    auto work = [server = s, key = out.key] {
      auto listed = pool::probe(server);
      TOOLS().with([&](Cache& cache) {
        // The probe above runs without the lock, so other views can answer "listing" meanwhile.
        // Assigning by key also puts back an entry that refresh erased in between; with two probes
        // under way, the last to finish stays.
        cache[key] = listed ? Cached{Cached::State::Tools, std::move(*listed), {}}
                            : Cached{Cached::State::Failure, {}, listed.error()};
        save_cache(cache);
      });
    };
    try {
      std::thread(std::move(work)).detach();
    } catch (const std::system_error&) {
      // Without a thread the entry would stay "listing" for ever: say why instead.
      log_warning(kTarget, "failed to spawn thread");
      TOOLS().with([&](Cache& cache) { cache[out.key] = Cached{Cached::State::Failure, {}, "failed to spawn thread"}; });
    }
  }
  return out;
}

std::vector<CliGroup> list(const std::vector<Project>& projects) {
  auto shared = config::shared_servers();
  std::vector<CliGroup> groups{{AgentKind::Claude, shown(claude_file()), {}}, {AgentKind::Codex, shown(codex_file()), {}}};
  for (const Found& found : claude_servers(claude_file(), projects)) groups[0].servers.push_back(view(found, shared));
  for (const Found& found : codex_servers(codex_file(), projects)) groups[1].servers.push_back(view(found, shared));
  return groups;
}

// Erasing the key makes the next view start a probe; the view's result is not wanted, so it gets
// no shared servers. If several entries have this identity, the first to reach the cache starts
// the probe and the rest find the entry there. Unapproved and disabled ones start none.
void refresh(const std::string& key, const std::vector<Project>& projects) {
  TOOLS().with([&](Cache& cache) { cache.erase(key); });
  for (const Found& found : all(projects))
    if (config::identity(found.server) == key) (void)view(found, {});
}

Status enable(const std::string& key, const std::vector<Project>& projects) {
  auto found = all(projects);
  auto it = std::find_if(found.begin(), found.end(), [&](const Found& f) { return config::identity(f.server) == key; });
  if (it == found.end()) return fail("That server is no longer in the CLI's config");
  if (!it->approved) return fail("The CLI has not approved this project's server");
  if (config::read_config().contains(it->name)) return fail("Quorbelin already has a server named " + it->name);
  McpServer copy = it->server;
  // A server turned off in the CLI is still copied as on, as the caller asks to enable it.
  copy.disabled = false;
  return config::save(it->name, std::nullopt, std::move(copy));
}

bool is_config_file(const stdfs::path& path, const std::vector<Project>& projects) {
  if (path.parent_path() == config::dir() && path.extension() == ".json") return true;
  if (path == claude_file() || path == codex_file()) return true;
  for (const Found& found : all(projects))
    if (path == found.file) return true;
  return false;
}

// ---- routing into turns ---------------------------------------------------------------------------

std::optional<std::pair<std::string, std::vector<std::string>>> own_server(std::string_view thread_id,
                                                                           const stdfs::path& relay_file) {
  if (!relay::relay_ready()) return std::nullopt;
  auto exe = executable();
  if (!exe) return std::nullopt;
  return std::pair{*exe, std::vector<std::string>{"--mcp-proxy", shown(relay_file), std::string(config::kOwnServer),
                                                  std::string(thread_id)}};
}

std::vector<std::pair<std::string, std::vector<std::string>>> shared_relays(
    const std::vector<Found>& found, const std::vector<std::pair<std::string, McpServer>>& shared,
    const stdfs::path& relay_file) {
  std::vector<std::pair<std::string, std::vector<std::string>>> relays;
  for (const Found& entry : found) {
    if (!entry.approved || entry.server.disabled) continue;
    auto match = std::find_if(shared.begin(), shared.end(),
                              [&](const auto& item) { return config::same_server(item.second, entry.server); });
    if (match == shared.end()) continue;
    // The relay keeps the name the CLI knows and ends with the shared one: if the CLI's gh is the
    // same server as the shared github, the result is gh with --mcp-proxy, the relay file and
    // github.
    relays.emplace_back(entry.name, std::vector<std::string>{"--mcp-proxy", shown(relay_file), match->first});
  }
  return relays;
}

std::vector<std::string> overrides(AgentKind kind, std::string_view root, std::string_view thread_id,
                                   const std::optional<stdfs::path>& relay_file) {
  if ((kind != AgentKind::Claude && kind != AgentKind::Codex) || !relay_file) return {};
  auto own = own_server(thread_id, *relay_file);
  if (!own) return {};
  std::map<std::string, std::vector<std::string>> relays;
  auto shared = config::shared_servers();
  if (!shared.empty()) {
    std::vector<Project> turn{{"", "", std::string(root)}};
    auto found = kind == AgentKind::Claude ? claude_servers(claude_file(), turn) : codex_servers(codex_file(), turn);
    // A later entry of the same name takes the place of an earlier one: for Claude, gh from the
    // project's .mcp.json replaces gh from the user's servers.
    for (auto& [name, args] : shared_relays(found, shared, *relay_file)) relays[name] = std::move(args);
  }
  // Set last, so that a server the person happens to give this name cannot take its place.
  relays[std::string(config::kOwnServer)] = own->second;
  const std::string& command = own->first;

  std::vector<std::string> args;
  if (kind == AgentKind::Claude) {
    Json servers = Json::object();
    for (const auto& [name, list] : relays) {
      Json entry{{"args", list}, {"command", command}};
      if (name == config::kOwnServer) entry["timeout"] = kOwnTimeoutMs;
      servers[name] = std::move(entry);
    }
    return {"--mcp-config", json::write(Json{{"mcpServers", std::move(servers)}}), "--allowedTools",
            "mcp__quorbelin__request_secret"};
  }
  // my-server_1 passes; my.server does not, as its dot would read as one more level of the key.
  auto plain = [](const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
  };
  for (const auto& [name, list] : relays) {
    if (!plain(name)) continue;  // TOML would need the name quoted, and Codex takes the dotted form only
    // Each setting needs its own -c. The values are written as JSON, whose strings and arrays of
    // strings TOML also reads, so quotes and backslashes in a path arrive escaped.
    auto set = [&](std::string setting) {
      args.push_back("-c");
      args.push_back(std::move(setting));
    };
    set(fmt::format("mcp_servers.{}.command={}", name, json::write(Json(command))));
    set(fmt::format("mcp_servers.{}.args={}", name, json::write(Json(list))));
    if (name == config::kOwnServer) {
      set(fmt::format("mcp_servers.{}.tool_timeout_sec={}", name, kOwnTimeoutS));
      set(fmt::format("mcp_servers.{}.default_tools_approval_mode=\"approve\"", name));
      set(R"(features.code_mode.direct_only_tool_namespaces=["mcp__quorbelin"])");
    }
  }
  return args;
}

std::optional<Json> opencode_config(std::string_view thread_id, const std::optional<stdfs::path>& relay_file) {
  if (!relay_file) return std::nullopt;
  auto own = own_server(thread_id, *relay_file);
  if (!own) return std::nullopt;
  Json command = Json::array({own->first});
  for (const auto& arg : own->second) command.push_back(arg);
  // nlohmann turns a braced list of pairs that start with a string into an object, so the doubled
  // braces around the single server are what makes it an object and not an array.
  return Json{{"mcp",
               {{std::string(config::kOwnServer),
                 {{"type", "local"}, {"command", std::move(command)}, {"enabled", true}, {"timeout", kOwnTimeoutMs}}}}}};
}

}  // namespace quorbelin::provider::mcp::clis
