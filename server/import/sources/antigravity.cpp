/*
 * Turns the chat files below the data folder's "tmp" into sessions. sessions() first builds the
 * map from project name to folder, then walks the project folders, settles the working folder of
 * each and hands its chat files to read_chat. That reads either one JSON document or a header line
 * followed by record lines, feeds the records through push_record, and lets session() build the
 * result from the conversation object. A chat file that fails is logged and left out without
 * stopping the scan, and a project with no known folder is skipped with all its chats.
 */
#include "import/sources/antigravity.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "base/utf8.h"
#include "base/json_members.h"
#include "import/sources/files.h"
#include "provider/antigravity/antigravity.h"
#include "system/time.h"

namespace quorbelin::import::antigravity {

namespace stdfs = std::filesystem;
using sessions::Session;

namespace {

// Small files of the data folder (the project list, a project's root marker).
constexpr uint64_t kSmallFileLimit = uint64_t{16} << 20;

// Gives 0 both for a missing "startTime" and for one that does not parse, the value SessionMessage
// uses for an unknown time.
uint64_t start_time(const Json& conversation) {
  const std::string* start = json::text_at(conversation, "startTime");
  return start ? system::time::parse_rfc3339_ms(*start).value_or(0) : 0;
}

void unrecognized(const stdfs::path& path) {
  files::note(fmt::format("Antigravity: skipped {}: unrecognized chat file", path.string()));
}

}  // namespace

std::map<std::string, std::string> project_roots(const Json& document) {
  std::map<std::string, std::string> roots;
  if (!document.is_object()) return roots;
  auto projects = document.find("projects");
  if (projects == document.end() || !projects->is_object()) return roots;
  // The pairs are views into the document, which must outlive them; the map gets its own copies.
  // Pairs sort by folder first and insert_or_assign overwrites, so {"/a": "x", "/b": "x"} ends as
  // x → /b whatever order the members are visited in.
  std::vector<std::pair<std::string_view, std::string_view>> members;
  for (const auto& [folder, name] : projects->items())
    if (name.is_string()) members.emplace_back(folder, name.get_ref<const std::string&>());
  std::stable_sort(members.begin(), members.end());
  for (const auto& [folder, name] : members) roots.insert_or_assign(std::string(name), std::string(folder));
  return roots;
}

std::vector<std::string> content_text(const Json& content) {
  std::vector<std::string> out;
  if (!content.is_array()) return out;
  for (const auto& part : content)
    if (const std::string* text = json::text_at(part, "text")) out.push_back(*text);
  return out;
}

// The record's own timestamp wins; default_time, the conversation's start, stands in when it is
// missing or does not parse.
void push_record(std::vector<sessions::SessionMessage>& messages, const Json& record, uint64_t default_time) {
  const std::string* type = json::text_at(record, "type");
  if (!type || (*type != "user" && *type != "gemini")) return;
  uint64_t time = default_time;
  if (const std::string* stamp = json::text_at(record, "timestamp"))
    time = system::time::parse_rfc3339_ms(*stamp).value_or(default_time);
  // Content may be plain text or an array of parts. Parts are put together with nothing between
  // them, so "a" and "b" become "ab". Any other content leaves the text empty, and push_merged
  // then adds nothing.
  std::string text;
  auto content = record.find("content");
  if (content != record.end() && content->is_string()) text = content->get<std::string>();
  else if (content != record.end() && content->is_array())
    for (auto& part : content_text(*content)) text += part;
  sessions::push_merged(messages, *type == "gemini", std::move(text), time);
}

std::optional<Session> session(const Json& conversation, const std::string& folder,
                               std::vector<sessions::SessionMessage> messages) {
  const std::string* id = json::text_at(conversation, "sessionId");
  if (!id) return std::nullopt;
  Session s;
  s.id = *id;
  s.folder = folder;
  s.messages = std::move(messages);
  s.created = start_time(conversation);
  s.needs_transcript = false;
  s.subagent = false;
  s.agent = sessions::AgentKind::Antigravity;
  return s;
}

// The extension picks the format: ".json" is read whole, within kChatFileLimit, and any other file
// is read line by line without that limit. Both branches leave the conversation object and its
// messages for the shared ending, where session() rejects an object without a text "sessionId".
std::optional<Session> read_chat(const stdfs::path& path, const std::string& folder) {
  auto couldnt_read = [&](std::string_view error) {
    files::note(fmt::format("Antigravity: couldn't read {}: {}", path.string(), error));
    return std::nullopt;
  };
  std::vector<sessions::SessionMessage> messages;
  std::optional<Json> conversation;
  if (path.extension() == ".json") {
    auto text = files::read_small(path, kChatFileLimit);
    if (!text) return couldnt_read(text.error());
    if (!utf8::is_valid(*text)) return couldnt_read(files::kNotUtf8);
    auto value = json::parse(*text);
    if (!value) {
      unrecognized(path);
      return std::nullopt;
    }
    // The start time has to be taken, and the records read, before the value is moved into
    // conversation below.
    uint64_t start = start_time(*value);
    if (value->is_object())
      if (auto list = value->find("messages"); list != value->end() && list->is_array())
        for (const auto& record : *list) push_record(messages, record, start);
    conversation = std::move(*value);
  } else {
    auto file = files::LineFile::open(path);
    if (!file) return couldnt_read(file.error());
    std::string line;
    uint64_t start = 0;
    files::LineFile::Step step;
    while ((step = file->next(line)) == files::LineFile::Step::Line) {
      // A line that is not UTF-8 makes the file unreadable text, as a whole read would.
      if (!utf8::is_valid(line)) return couldnt_read(files::kNotUtf8);
      auto value = json::parse(line);
      if (!value) continue;
      // The first line that parses is taken as the header, whatever it holds, and adds no message.
      // Later lines are records, timed by the header's start when they carry no time of their own.
      if (!conversation) {
        start = start_time(*value);
        conversation = std::move(*value);
      } else {
        push_record(messages, *value, start);
      }
    }
    // A read that breaks off midway discards the messages gathered so far rather than returning
    // part of a conversation.
    if (step == files::LineFile::Step::Failed) return couldnt_read(file->error());
    if (!conversation) {
      unrecognized(path);
      return std::nullopt;
    }
  }
  auto s = session(*conversation, folder, std::move(messages));
  if (!s) unrecognized(path);
  return s;
}

std::vector<Session> sessions() {
  std::vector<Session> out;
  auto home = provider::antigravity::home();
  if (!home) {
    files::note("Antigravity: no home folder");
    return out;
  }
  // Stays null when "projects.json" cannot be read or parsed. project_roots then returns an empty
  // map, and each project depends on its ".project_root" file.
  Json document;
  if (auto text = files::read_small(*home / "projects.json", kSmallFileLimit))
    if (auto value = json::parse(*text)) document = std::move(*value);
  auto roots = project_roots(document);
  stdfs::path tmp = *home / "tmp";
  std::error_code ec;
  files::note(fmt::format("Antigravity: reading {} (exists: {}), {} projects in projects.json", tmp.string(),
                          stdfs::is_directory(tmp, ec), roots.size()));
  // The error_code forms do not throw on a file system error: a missing "tmp" sets ec and the loop
  // does not run.
  for (stdfs::directory_iterator entry(tmp, ec), end; !ec && entry != end; entry.increment(ec)) {
    std::string name = utf8::make_valid(entry->path().filename().native());
    std::string folder;
    if (auto root = roots.find(name); root != roots.end()) {
      folder = root->second;
    } else {
      auto marker = files::read_small(entry->path() / ".project_root", kSmallFileLimit);
      if (marker) folder = std::string(unicode::trim(utf8::make_valid(*marker)));
      if (folder.empty()) {
        files::note(fmt::format("Antigravity: skipped folder {}: no project folder recorded for it", name));
        continue;
      }
    }
    // A separate error code, so a project whose "chats" cannot be listed does not end the outer
    // loop.
    std::error_code inner;
    for (stdfs::directory_iterator chat(entry->path() / "chats", inner); !inner && chat != end; chat.increment(inner)) {
      if (!files::is_regular(chat->path())) continue;
      if (auto s = read_chat(chat->path(), folder)) out.push_back(std::move(*s));
    }
  }
  return out;
}

}  // namespace quorbelin::import::antigravity
