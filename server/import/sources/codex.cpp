/*
 * Turns rollout files into sessions and names them from the index file. sessions() loads the names
 * first, because read_rollout looks up each title by the id in the rollout's header. Within a
 * rollout the header must come first, and after it only event lines matter; messages can appear
 * there in two forms, gathered in separate lists of which one is used. Unlike a missing header, a
 * bad line or a read that breaks off does not cost the conversation: what was read up to then is
 * kept.
 */
#include "import/sources/codex.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "base/json_members.h"
#include "import/sources/files.h"
#include "provider/codex/config.h"
#include "system/time.h"

namespace quorbelin::import::codex {

namespace stdfs = std::filesystem;
using sessions::Session;

namespace {

// Empty for a missing or unparsable stamp, so that each caller picks its own fallback: 0 for the
// header, the created time for an event.
std::optional<uint64_t> time_of(const Json& object) {
  const std::string* stamp = json::text_at(object, "timestamp");
  return stamp ? system::time::parse_rfc3339_ms(*stamp) : std::nullopt;
}

// A header's payload names a run another conversation started.
bool is_subagent(const Json& payload) {
  // A "thread_source" other than "user" settles it. Otherwise a "source" that is an object marks a
  // sub-agent, while a text or a missing one does not.
  if (const std::string* source = json::text_at(payload, "thread_source"); source && *source != "user") return true;
  const Json* source = files::find_member(payload, "source");
  return source && source->is_object();
}

using Names = std::map<std::string, std::string, std::less<>>;

// Shared by thread_names and sessions(). A line that does not parse or lacks either text is passed
// over, leaving any earlier name for the id in place.
void add_name(Names& names, std::string_view line) {
  auto value = json::parse(line);
  if (!value) return;
  const std::string* id = json::text_at(*value, "id");
  const std::string* name = json::text_at(*value, "thread_name");
  if (id && name) names.insert_or_assign(*id, *name);
}

}  // namespace

Names thread_names(std::string_view text) {
  Names names;
  while (!text.empty()) {
    // Without a final line break nl is npos: substr(0, npos) takes the whole rest and the text
    // becomes empty, which ends the loop. "a\nb" therefore gives "a", then "b".
    size_t nl = text.find('\n');
    add_name(names, text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return names;
}

std::string joined_text(const Json& content, std::string_view kind) {
  std::string out;
  if (!content.is_array()) return out;
  bool first = true;
  for (const auto& item : content) {
    const std::string* type = json::text_at(item, "type");
    const std::string* text = json::text_at(item, "text");
    if (!type || *type != kind || !text) continue;
    // A flag rather than a test for empty output, so an empty first text still counts as an item:
    // "" and "b" give "\nb".
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

std::optional<Session> read_rollout(const stdfs::path& path,
                                    const std::map<std::string, std::string, std::less<>>& names) {
  auto file = files::LineFile::open(path);
  if (!file) {
    files::note(fmt::format("Codex: couldn't read {}: {}", path.string(), file.error()));
    return std::nullopt;
  }
  std::optional<Json> header;
  // user_message and agent_message events fill the first list, item_completed events the second.
  // They stay apart so that a conversation recorded in both forms does not have its messages
  // doubled.
  std::vector<sessions::SessionMessage> events, items;
  uint64_t created = 0;
  std::string line;
  uint64_t number = 0;
  files::LineFile::Step step;
  while ((step = file->next(line)) == files::LineFile::Step::Line) {
    ++number;
    if (!utf8::is_valid(line)) {
      // One bad byte loses that line only, never the rest of the conversation.
      files::note(fmt::format("Codex: skipped line {} of {}: not UTF-8", number, path.string()));
      continue;
    }
    // Lines that do not parse are passed over until one does, and that one must be the header. If
    // it is not, the loop stops and the same check after it logs the file and returns none.
    if (!header) {
      auto value = json::parse(line);
      if (!value) continue;
      header = std::move(*value);
      const std::string* type = json::text_at(*header, "type");
      const Json* payload = files::find_member(*header, "payload");
      if (!type || *type != "session_meta" || !payload || !json::text_at(*payload, "id") ||
          !json::text_at(*payload, "cwd"))
        break;
      // The payload's own timestamp is used here, not the one on the line around it.
      created = time_of(*payload).value_or(0);
      continue;
    }
    // A plain text search spares parsing lines that cannot be events. The words may also stand
    // elsewhere in a line, so the parsed "type" is checked again below.
    if (line.find("\"event_msg\"") == std::string::npos) continue;
    auto value = json::parse(line);
    if (!value) continue;
    const std::string* type = json::text_at(*value, "type");
    if (!type || *type != "event_msg") continue;
    uint64_t time = time_of(*value).value_or(created);
    const Json* payload = files::find_member(*value, "payload");
    const std::string* kind = payload ? json::text_at(*payload, "type") : nullptr;
    if (!kind) continue;
    auto message = [&] {
      const std::string* m = json::text_at(*payload, "message");
      return m ? *m : std::string();
    };
    if (*kind == "user_message") {
      sessions::push_merged(events, false, message(), time);
    } else if (*kind == "agent_message") {
      sessions::push_merged(events, true, message(), time);
    } else if (*kind == "item_completed") {
      const Json* item = files::find_member(*payload, "item");
      const std::string* item_type = item ? json::text_at(*item, "type") : nullptr;
      if (!item_type) continue;
      const Json* content = files::find_member(*item, "content");
      // A lasting null value for a missing "content": both arms of the conditional are then the
      // same kind of reference and nothing is copied. joined_text returns an empty text for it.
      // The kind is compared exactly, and it is "text" in user items but "Text" in agent items.
      static const Json none;
      if (*item_type == "UserMessage")
        sessions::push_merged(items, false, joined_text(content ? *content : none, "text"), time);
      else if (*item_type == "AgentMessage")
        sessions::push_merged(items, true, joined_text(content ? *content : none, "Text"), time);
    }
  }
  // Looked up again because the pointers in the loop were local to it. This also covers a file in
  // which no line parsed, where header is still empty.
  const Json* payload = header ? files::find_member(*header, "payload") : nullptr;
  const std::string* type = header ? json::text_at(*header, "type") : nullptr;
  if (!type || *type != "session_meta" || !payload || !json::text_at(*payload, "id") ||
      !json::text_at(*payload, "cwd")) {
    files::note(fmt::format("Codex: skipped {}: no session_meta with an id and folder", path.string()));
    return std::nullopt;
  }
  if (step == files::LineFile::Step::Failed)
    files::note(fmt::format("Codex: stopped reading {}: {}", path.string(), file->error()));
  Session s;
  s.id = *json::text_at(*payload, "id");
  s.folder = *json::text_at(*payload, "cwd");
  // Items win as soon as there is one, and the events are then dropped entirely; the two lists are
  // not mixed.
  s.messages = items.empty() ? std::move(events) : std::move(items);
  if (auto name = names.find(s.id); name != names.end()) s.title = name->second;
  s.created = created;
  s.needs_transcript = false;
  s.subagent = is_subagent(*payload);
  s.agent = sessions::AgentKind::Codex;
  return s;
}

std::vector<Session> sessions() {
  std::vector<Session> out;
  auto home = provider::codex::config::home();
  if (!home) {
    files::note("Codex: no home folder");
    return out;
  }
  Names names;
  // Without a readable index the names stay empty, and the sessions are imported without titles.
  if (auto index = files::LineFile::open(*home / "session_index.jsonl")) {
    std::string line;
    while (index->next(line) == files::LineFile::Step::Line) add_name(names, line);
  }
  stdfs::path folder = *home / "sessions";
  auto rollouts = provider::codex::config::rollout_files(folder);
  std::error_code ec;
  files::note(fmt::format("Codex: reading {} (exists: {}), {} rollout files", folder.string(),
                          stdfs::is_directory(folder, ec), rollouts.size()));
  for (const auto& [modified, path] : rollouts)
    if (auto s = read_rollout(path, names)) out.push_back(std::move(*s));
  return out;
}

}  // namespace quorbelin::import::codex
