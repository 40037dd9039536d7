/*
 * Finds the OpenCode program, asks it for its version and models, and turns a turn's access mode,
 * guards, agents, prompt and skills into JSON pieces. Each builder returns nothing or an object
 * with one top-level key, and config_content merges these into one text. rule_map feeds both
 * permission_config and run_mode_gaps, so a change to its rules alters the configuration and the
 * notice together. The version answer and the probe limit are process-wide: a new limit has no
 * effect on a version already kept.
 */
#include "provider/opencode/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/library.h"
#include "base/unicode.h"
#include "logging/core/log.h"
#include "provider/locate.h"
#include "provider/opencode/members.h"
#include "provider/probe.h"

namespace quorbelin::provider::opencode::config {

using permissions::types::PermissionKind;
using threads::types::AccessMode;

namespace {

constexpr std::string_view kTarget = "quorbelin_server::provider::opencode::config";

// The version cache: one entry, for the program at `path` as it was at `mtime`.
struct VersionEntry {
  // Empty when no program was located; that outcome is kept like any other.
  std::optional<std::filesystem::path> path;
  std::optional<timespec> mtime;
  uint32_t major = 1;
};

struct VersionCache {
  std::mutex mutex;  // held across a probe, so a second caller waits for its answer
  std::optional<VersionEntry> entry;
};

VersionCache& version_cache() {
  static VersionCache cache;
  return cache;
}

std::atomic<int64_t> probe_limit_ms{probe::kProbeLimit.count()};

// Two absent times count as equal, so an entry whose file has no readable time can still be a hit.
// One absent time is a difference and leads to a new probe.
bool same_time(const std::optional<timespec>& a, const std::optional<timespec>& b) {
  if (!a || !b) return !a && !b;
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

std::optional<timespec> modified(const std::filesystem::path& path) {
  // stat follows symbolic links, so for a linked program this is the time of the target, and
  // replacing the target is noticed.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

// A decimal number of 32 bits with one optional leading "+".
std::optional<uint32_t> decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Only one sign is dropped: "+4" gives 4, while "++4", "-4" and a lone "+" give none.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so "4x" is refused by the end check;
  // 4294967296 is refused by the error code because it is one past the 32-bit range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits at the white space that unicode::skip_space recognises. The results are views into
// `text`, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = unicode::skip_space(text, 0);
  while (i < text.size()) {
    // A word ends at the first position from which skip_space moves on, that is, where white space
    // begins.
    size_t end = i;
    while (end < text.size() && unicode::skip_space(text, end) == end) ++end;
    out.push_back(text.substr(i, end - i));
    i = unicode::skip_space(text, end);
  }
  return out;
}

// The configuration key of a guarded kind; none for kinds the configuration cannot express.
std::optional<std::string_view> key_of(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::Edit: return "edit";
    case PermissionKind::Command: return "bash";
    case PermissionKind::Folder: return "external_directory";
    case PermissionKind::Web: return "webfetch";
    case PermissionKind::Mcp:
    case PermissionKind::Screen: break;
  }
  return std::nullopt;
}

// The rule map of the access mode and the guards, before it becomes a piece.
Json rule_map(const spec::TurnSpec& spec) {
  // FullAccess and Auto start from an empty map, so only guards can put rules into it.
  Json rules = Json::object();
  if (spec.access_mode == AccessMode::Supervised || spec.access_mode == AccessMode::AutoAcceptEdits) {
    const char* edit = spec.access_mode == AccessMode::Supervised ? "ask" : "allow";
    // The order written here is the order in which run_mode_gaps names the refused calls;
    // permission_config sorts the map before handing it on.
    rules = Json{{"edit", edit},        {"bash", "ask"},       {"webfetch", "ask"},  {"websearch", "ask"},
                 {"codesearch", "ask"}, {"external_directory", "ask"}, {"doom_loop", "ask"}};
  }
  for (const auto& guard : spec.guarded) {
    auto key = key_of(guard.kind);
    // Guards without a key leave no trace in the map; run_mode_gaps has to report them.
    if (!key) continue;
    std::string k(*key);
    // A general denial replaces the whole rule, so patterns of the same guard are not written
    // beside it.
    if (guard.deny_by_default || std::ranges::find(guard.deny, "*") != guard.deny.end()) {
      rules[k] = "deny";
    } else if (k == "bash" && !guard.deny.empty()) {
      Json patterns = Json::object();
      // The earlier rule has to survive as the "*" entry. In Supervised mode "ask" with a deny of
      // "rm" becomes {"*":"ask","rm":"deny","rm *":"deny"}; without this step the other commands
      // would lose their "ask". A second command guard finds an object here and adds to it.
      if (auto it = rules.find(k); it != rules.end()) {
        if (it->is_string()) patterns["*"] = *it;
        else if (it->is_object()) patterns = *it;
      }
      for (const auto& p : guard.deny) {
        // Two entries for each pattern: the bare command and the command followed by arguments.
        patterns[p] = "deny";
        patterns[p + " *"] = "deny";
      }
      rules[k] = std::move(patterns);
    }
  }
  return rules;
}

// What the person reads for the calls of a configuration key.
std::string_view calls_of(std::string_view key) {
  if (key == "edit") return "file edits";
  if (key == "bash") return "shell commands";
  if (key == "webfetch") return "web fetches";
  if (key == "websearch") return "web searches";
  if (key == "codesearch") return "code searches";
  if (key == "external_directory") return "work outside the project folder";
  if (key == "doom_loop") return "repeated identical tool calls";
  // An unknown key is its own description. The view then points into the caller's string, which
  // must live until the result is copied.
  return key;
}

std::string rule_name(PermissionKind kind, std::string_view effect, std::string_view pattern) {
  return fmt::format("the {} {} rule \"{}\"", json::json_name(kind), effect, pattern);
}

// OpenCode replaces "{env:NAME}" and "{file:PATH}" in its configuration text with a variable's
// value and a file's contents before it reads the text as JSON, and an agent's description or
// prompt comes from the project. Inside strings every brace is written as its JSON escape, which
// the JSON reading turns back into a brace only after that replacement: each text reaches
// OpenCode as it is. The braces of the JSON itself stay braces.
std::string literal_braces(std::string_view json) {
  // Expects well-formed JSON, since it tracks only whether it is inside a string and whether the
  // last character was an unpaired backslash.
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : json) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '{' || c == '}') {
        out += c == '{' ? "\\u007b" : "\\u007d";
        continue;
      }
    } else if (c == '"') {
      in_string = true;
    }
    out.push_back(c);
  }
  return out;
}

// True when the name stays a single path component; a slash would move the file to another folder.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// ---- the program ----------------------------------------------------------------------------------

std::optional<std::filesystem::path> opencode_bin() {
  return locate::located_or(types::AgentKind::OpenCode, "opencode",
                            locate::home_folder().value_or(std::filesystem::path()) / ".opencode/bin/opencode");
}

void auth(types::AgentStatus& status) {
  // Being located is all that signed_in stands for here. Both branches set both fields, so values
  // left from an earlier call do not remain.
  if (opencode_bin()) {
    status.signed_in = true;
    status.detail = "Using the OpenCode CLI — run `opencode auth login` to add providers";
  } else {
    status.signed_in = false;
    status.detail = "OpenCode CLI is not installed";
  }
}

std::vector<types::ModelOption> models_in(std::string_view output) {
  std::vector<types::ModelOption> out;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    // Trimming also takes the "\r" of a line that ends in "\r\n".
    std::string_view line = unicode::trim(output.substr(start, end - start));
    // An empty line has no words and "a/b c" has two; both are dropped, as is a single word
    // without a slash.
    bool spaced = words(line).size() != 1;
    if (!line.empty() && !spaced && line.find('/') != std::string_view::npos)
      out.push_back({.id = std::string(line), .label = std::string(line)});
    // After the last line `end` is the size, so this steps past it and ends the loop.
    start = end + 1;
  }
  return out;
}

std::vector<types::ModelOption> models() {
  auto listed = probe::probe(types::AgentKind::OpenCode, {"models"});
  // A listing that exits with an error is discarded whole, even if it printed usable lines.
  if (!listed || !listed->success) return {};
  return models_in(listed->out);
}

uint32_t major_in(std::string_view output) {
  for (std::string_view word : words(output)) {
    size_t digits = word.find_first_not_of('v');
    // A word made up only of "v" characters has no digits to read.
    if (digits == std::string_view::npos) continue;
    word.remove_prefix(digits);
    // A word without a "." is read whole. In "-4.0 5" the first word fails and the second gives 5.
    if (auto major = decimal(word.substr(0, word.find('.')))) return *major;
  }
  return 1;
}

void set_probe_limit(std::chrono::milliseconds limit) { probe_limit_ms.store(limit.count()); }

uint32_t major_version() {
  auto path = opencode_bin();
  std::optional<timespec> mtime;
  // The time is read before the probe. If the program is replaced while it is being asked, the
  // entry carries the old time and the next call asks again.
  if (path) mtime = modified(*path);
  auto& cache = version_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.entry && cache.entry->path == path && same_time(cache.entry->mtime, mtime)) return cache.entry->major;
  uint32_t major = 1;
  auto answer = probe::probe_until(types::AgentKind::OpenCode, {"--version"}, {},
                                   std::chrono::milliseconds(probe_limit_ms.load()));
  // Only a missing answer leaves the 1 in place; unlike models(), this does not look at the exit
  // status.
  if (answer) major = major_in(answer->out);
  // Failures are stored as well, so a program that timed out counts as version 1 without a new
  // wait on each call.
  cache.entry = VersionEntry{path, mtime, major};
  return major;
}

// ---- configuration pieces -------------------------------------------------------------------------

std::optional<std::string> config_content(const std::optional<Json>& a, const std::optional<Json>& b,
                                          const std::optional<Json>& c, const std::optional<Json>& d) {
  Json merged = Json::object();
  for (const auto* piece : {&a, &b, &c, &d}) {
    if (!*piece || !(*piece)->is_object()) continue;
    // Whole values are replaced, not joined: {"agent":{"a":1}} followed by {"agent":{"b":2}}
    // leaves only "b".
    for (const auto& [key, value] : (*piece)->items()) merged[key] = value;
  }
  if (merged.empty()) return std::nullopt;
  // The escaping must follow the writing. Done on the values beforehand, its backslashes would
  // themselves be escaped and OpenCode would read the letters of the escape instead of a brace.
  return literal_braces(members::write_sorted(merged));
}

std::optional<Json> permission_config(const spec::TurnSpec& spec) {
  Json rules = rule_map(spec);
  // An empty map yields no "permission" key at all, rather than an empty object.
  if (rules.empty()) return std::nullopt;
  return json::sorted(Json{{"permission", std::move(rules)}});
}

std::optional<Json> agents_config(const spec::TurnSpec& spec) {
  // Listing the models starts the program, so it is done only when an agent needs the list. If the
  // listing fails the list is empty and the agents are written without a model.
  bool named = std::ranges::any_of(spec.agents, [](const agents::Agent& a) { return a.model.has_value(); });
  return agents_config(spec, named ? models() : std::vector<types::ModelOption>{});
}

std::optional<Json> agents_config(const spec::TurnSpec& spec, const std::vector<types::ModelOption>& listed) {
  Json entries = Json::object();
  for (const agents::Agent& agent : spec.agents) {
    if (agent.name == "plan" || agent.name == "build") continue;
    Json entry{{"mode", "subagent"},
               {"description", agent.description.value_or(agent.title.value_or(agent.name))},
               {"prompt", std::string(unicode::trim(agent.body))}};
    if (agent.model) {
      for (const auto& option : listed) {
        if (!option.id) continue;
        std::string_view id = *option.id;
        // The part after the last slash, or the whole id without one: "claude-sonnet-4" matches
        // "anthropic/claude-sonnet-4". The first match in list order wins, and an unlisted name
        // leaves "model" out.
        std::string_view tail = id.substr(id.rfind('/') == std::string_view::npos ? 0 : id.rfind('/') + 1);
        if (id == *agent.model || tail == *agent.model) {
          entry["model"] = *option.id;
          break;
        }
      }
    }
    entries.erase(agent.name);  // a repeated name replaces the earlier agent
    entries[agent.name] = std::move(entry);
  }
  if (entries.empty()) return std::nullopt;
  return json::sorted(Json{{"agent", std::move(entries)}});
}

std::optional<Json> instructions_config(const spec::TurnSpec& spec) {
  if (!spec.instructions) return std::nullopt;
  // One file per thread: two turns in one project never read each other's prompt.
  if (!plain_file_name(spec.thread_id)) {
    log_warning(kTarget, "could not write OpenCode's system prompt: {}",
                         fmt::format("the thread id \"{}\" cannot name a file", spec.thread_id));
    return std::nullopt;
  }
  // The name depends only on the thread id, so later turns of a thread use the same file name.
  auto path = agents::launch_file("opencode", spec.root, fmt::format("system-prompt-{}.md", spec.thread_id),
                                  *spec.instructions);
  if (!path) {
    log_warning(kTarget, "could not write OpenCode's system prompt: {}", path.error());
    return std::nullopt;
  }
  return Json{{"instructions", Json::array({path->string()})}};
}

std::optional<Json> skills_config(const spec::TurnSpec& spec) {
  if (!spec.skills_folder) return std::nullopt;
  // The doubled braces matter: a list of key and value pairs becomes an object, while {"paths",
  // ...} alone would become a two-element array.
  return Json{{"skills", {{"paths", Json::array({std::string(*spec.skills_folder)})}}}};
}

std::optional<Json> todo_config() { return Json{{"experimental", {{"todo", true}}}}; }

// ---- what the run mode cannot hold to -------------------------------------------------------------

RunModeGaps run_mode_gaps(const spec::TurnSpec& spec) {
  RunModeGaps gaps;
  // The same map that permission_config sends, so the gaps are measured against the real rules.
  Json rules = rule_map(spec);
  for (const auto& guard : spec.guarded) {
    auto key = key_of(guard.kind);
    // Stays null when the kind has no key or the map has no rule for it; either way none of the
    // guard's patterns is enforced.
    const Json* value = nullptr;
    if (key)
      if (auto it = rules.find(std::string(*key)); it != rules.end()) value = &*it;
    // The configuration refuses or asks (and so refuses) everything of this kind.
    if (value && value->is_string() && *value != "allow") continue;
    // With "*" set to "ask", a command on the ask list falls under the refusal and is not let
    // through. In FullAccess a deny of "rm" gives an object without "*", so an ask rule for "git
    // push" is reported.
    bool asks_the_rest = value && value->is_object() && value->value("*", "") == "ask";
    // A kind with a key needs no such entry: its deny default became the string "deny" and was
    // skipped above.
    if (!key && guard.deny_by_default)
      gaps.unenforced.push_back(fmt::format("the {} deny default", json::json_name(guard.kind)));
    // Deny patterns of commands are part of the configuration; every other pattern is not.
    if (!value || !value->is_object())
      for (const auto& p : guard.deny) gaps.unenforced.push_back(rule_name(guard.kind, "deny", p));
    if (!asks_the_rest)
      for (const auto& p : guard.ask) gaps.unenforced.push_back(rule_name(guard.kind, "ask", p));
  }
  for (const auto& [key, value] : rules.items()) {
    // value() throws on anything but an object, hence the type checks first. A plain "deny" is not
    // listed, as nobody would have been asked about it.
    bool asks = (value.is_string() && value == "ask") || (value.is_object() && value.value("*", "") == "ask");
    if (asks) gaps.refused.emplace_back(calls_of(key));
  }
  return gaps;
}

std::optional<std::string> run_mode_notice(const spec::TurnSpec& spec) {
  RunModeGaps gaps = run_mode_gaps(spec);
  std::vector<std::string> sentences;
  if (!gaps.unenforced.empty())
    sentences.push_back(fmt::format(
        "OpenCode cannot apply some of your permission rules in this mode and will not stop these calls: {}.",
        fmt::join(gaps.unenforced, ", ")));
  if (!gaps.refused.empty())
    sentences.push_back(fmt::format(
        "OpenCode cannot ask you for approval in this mode, so it refuses these calls instead of asking: {}.",
        fmt::join(gaps.refused, ", ")));
  if (sentences.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(sentences, " "));
}

}  // namespace quorbelin::provider::opencode::config
