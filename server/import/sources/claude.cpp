/*
 * Reads conversation files, and the sub-agent runs stored next to them, into sessions. sessions()
 * first collects the paths of all candidate files, then lets several threads run read_file on
 * them, and finally gathers results and log lines on the calling thread in listing order.
 * read_file passes each line through skim::read, which builds just the members named in kLine, and
 * gives the value to a Reading, which gathers ids, titles and messages across the file. Threads
 * share only the counter that hands out indexes and the result slots, one per file.
 */
#include "import/sources/claude.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "base/json_members.h"
#include "import/sources/files.h"
#include "import/sources/skim.h"
#include "provider/claude/config.h"
#include "system/time.h"

namespace quorbelin::import::claude {

namespace stdfs = std::filesystem;
using sessions::Session;

namespace {

// A block counts only when its "type" is "text" and its "text" is a string, so other kinds of
// block add nothing. Content that is not an array gives an empty list.
std::vector<std::string> text_blocks(const Json& content) {
  std::vector<std::string> out;
  if (!content.is_array()) return out;
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    auto text = block.find("text");
    if (type != block.end() && *type == "text" && text != block.end() && text->is_string())
      out.push_back(text->get<std::string>());
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  return fmt::format("{}", fmt::join(parts, separator));
}

// A missing member, or one that is not a boolean, counts as false. The caller has already made
// sure that the line is an object.
bool is_true(const Json& line, const char* key) {
  auto it = line.find(key);
  return it != line.end() && it->is_boolean() && it->get<bool>();
}

// A title line: the member's string, or none (a later line that is not a string clears it).
void set_title(std::optional<std::string>& title, const Json& line, const char* key) {
  const Json* value = files::find_member(line, key);
  title = value && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
}

// The person's own text of a user line: slash commands, their output and Claude Code's notes
// about them are not.
bool is_typed_text(const std::string& text) {
  if (unicode::trim(text).empty()) return false;
  for (std::string_view prefix : {"<command-", "<local-command-", "Caveat: The messages below"})
    if (text.starts_with(prefix)) return false;
  return true;
}

// What has been gathered from one file so far. The id and folder stay as first found, while each
// later title line replaces the title of its kind. subagent must be set before the first line is
// fed in, because line() filters by it.
struct Reading {
  bool subagent = false;
  std::optional<std::string> id, folder, ai_title, custom_title;
  std::optional<uint64_t> created;
  std::vector<sessions::SessionMessage> messages;

  void line(const Json& line) {
    if (!line.is_object()) return;
    const Json* type = files::find_member(line, "type");
    if (!type || !type->is_string()) return;
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "ai-title") return set_title(ai_title, line, "aiTitle");
    if (kind == "custom-title") return set_title(custom_title, line, "customTitle");
    bool user = kind == "user";
    if (!user && kind != "assistant") return;
    // Sidechain lines are left out of an ordinary conversation but are the content of a
    // sub-agent's own file. Meta lines are dropped in both. The check comes before the id, folder
    // and created time are taken, so a skipped line supplies none of them.
    if ((is_true(line, "isSidechain") && !subagent) || is_true(line, "isMeta")) return;
    uint64_t time = 0;
    if (const Json* stamp = files::find_member(line, "timestamp"); stamp && stamp->is_string())
      time = system::time::parse_rfc3339_ms(stamp->get_ref<const std::string&>()).value_or(0);
    if (const Json* v = files::find_member(line, "sessionId"); !id && v && v->is_string()) id = v->get<std::string>();
    if (const Json* v = files::find_member(line, "cwd"); !folder && v && v->is_string()) folder = v->get<std::string>();
    // The first accepted user or assistant line settles this, even when it has no usable timestamp
    // and the time is 0.
    if (!created) created = time;
    const Json* message = files::find_member(line, "message");
    const Json* content = message && message->is_object() ? files::find_member(*message, "content") : nullptr;
    // A user line without typed text, such as one whose array holds no text blocks, adds no
    // message. The agent messages before and after it are then neighbours, and push_merged joins
    // them into one.
    if (user) {
      std::string text;
      if (content && content->is_string()) text = content->get<std::string>();
      else if (content && content->is_array()) text = joined(user_text(*content), "\n");
      else return;
      if (is_typed_text(text)) sessions::push_merged(messages, false, std::move(text), time);
    } else {
      // Missing content, or content that is not an array, gives an empty text, which push_merged
      // ignores.
      std::string text = content ? joined(assistant_text(*content), "\n\n") : std::string();
      sessions::push_merged(messages, true, std::move(text), time);
    }
  }
};

// The members Reading::line looks at; the rest of a line (tool input and output, mostly) is
// checked and dropped unbuilt.
constexpr skim::Member kBlockMembers[] = {{"type"}, {"text"}};
// The shapes are built from the inside out, since each outer one holds the address of the one it
// nests.
constexpr skim::Shape kBlock{kBlockMembers};
constexpr skim::Member kMessageMembers[] = {{"content", &kBlock}};
constexpr skim::Shape kMessage{kMessageMembers};
// A member that Reading::line starts to use must be listed here as well, or it will be absent from
// the value and look as if the file lacked it.
constexpr skim::Member kLineMembers[] = {{"type"},      {"aiTitle"},   {"customTitle"}, {"isSidechain"}, {"isMeta"},
                                         {"timestamp"}, {"sessionId"}, {"cwd"},         {"message", &kMessage}};
constexpr skim::Shape kLine{kLineMembers};

}  // namespace

std::vector<std::string> user_text(const Json& content) { return text_blocks(content); }
std::vector<std::string> assistant_text(const Json& content) { return text_blocks(content); }

std::optional<Session> read_file(const stdfs::path& path) {
  Reading r;
  // The name of the parent folder alone decides whether the file is a sub-agent's run.
  r.subagent = path.parent_path().filename() == "subagents";
  auto file = files::LineFile::open(path);
  if (!file) {
    files::note(fmt::format("Claude: couldn't read {}: {}", path.string(), file.error()));
    return std::nullopt;
  }
  std::string_view line;
  files::LineFile::Step step;
  // Refilled by skim::read for each line, and passed on only when the result is Value; a line with
  // any other result, apart from NotUtf8, is skipped.
  Json value;
  while ((step = file->next(line)) == files::LineFile::Step::Line) {
    skim::Read read = skim::read(line, kLine, value);
    // One line that is not UTF-8 makes the whole file unreadable text, as a whole read would.
    if (read == skim::Read::NotUtf8) {
      files::note(fmt::format("Claude: couldn't read {}: {}", path.string(), files::kNotUtf8));
      return std::nullopt;
    }
    if (read == skim::Read::Value) r.line(value);
  }
  if (step == files::LineFile::Step::Failed) {
    files::note(fmt::format("Claude: couldn't read {}: {}", path.string(), file->error()));
    return std::nullopt;
  }
  // Both come from user or assistant lines, so a file with nothing but title lines ends here. A
  // file that has both but no messages still gives a session.
  if (!r.id || !r.folder) {
    files::note(fmt::format("Claude: skipped {}: no session id or folder", path.string()));
    return std::nullopt;
  }
  Session s;
  s.id = std::move(*r.id);
  s.folder = std::move(*r.folder);
  s.messages = std::move(r.messages);
  // A custom title wins over the generated one, whichever came later in the file.
  s.title = r.custom_title ? std::move(r.custom_title) : std::move(r.ai_title);
  s.created = r.created.value_or(0);
  s.needs_transcript = false;
  s.subagent = r.subagent;
  s.agent = sessions::AgentKind::Claude;
  return s;
}

std::vector<Session> sessions() {
  std::vector<Session> out;
  auto home = provider::claude::config::home();
  if (!home) {
    files::note("Claude: no home folder");
    return out;
  }
  stdfs::path projects = *home / "projects";
  std::error_code ec;
  files::note(fmt::format("Claude: reading {} (exists: {})", projects.string(), stdfs::is_directory(projects, ec)));
  std::vector<stdfs::path> candidates;
  // Only notes the path, judged by its extension; the file is opened later by a worker.
  auto read = [&](const stdfs::path& candidate) {
    if (candidate.extension() == ".jsonl") candidates.push_back(candidate);
  };
  // Each level of the walk has its own error code, so a folder that cannot be listed ends only its
  // own loop.
  for (stdfs::directory_iterator project(projects, ec), end; !ec && project != end; project.increment(ec)) {
    std::error_code inner;
    for (stdfs::directory_iterator entry(project->path(), inner); !inner && entry != end; entry.increment(inner)) {
      read(entry->path());
      // Only a folder can hold a "subagents" folder; the entry's type mostly comes with the listing.
      std::error_code sub;
      if (!entry->is_directory(sub)) continue;
      stdfs::path subagents = entry->path() / "subagents";
      if (!stdfs::is_directory(subagents, sub)) continue;
      for (stdfs::directory_iterator run(subagents, sub); !sub && run != end; run.increment(sub)) read(run->path());
    }
  }
  // The files are read side by side, as reading and checking every byte of a big store takes
  // seconds on one core; the sessions and the log's lines come out in the listing's order.
  std::vector<std::optional<Session>> read_sessions(candidates.size());
  // One slot per candidate, like read_sessions. Neither vector may change size while the threads
  // run, as they write into the elements directly.
  std::vector<std::vector<std::string>> notes(candidates.size());
  std::atomic<size_t> next{0};
  // fetch_add hands each index to exactly one thread, so the slots need no lock. A thread that
  // finishes a small file simply takes the next index.
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < candidates.size();) {
      files::HeldNotes held(notes[i]);
      read_sessions[i] = read_file(candidates[i]);
    }
  };
  // At most four threads, counting this one, and one helper for each full 16 files. With 8 cores
  // and 40 files that is min(3, 40 / 16) = 2 helpers; below 16 files this thread works alone. The
  // max covers hardware_concurrency returning 0 when the count is unknown.
  size_t helpers = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 4) - 1;
  helpers = std::min(helpers, candidates.size() / 16);
  {
    // The threads join when this block ends, so all slots are filled before the loop below reads
    // them. Without the block that loop would race with the workers.
    std::vector<std::jthread> threads;
    try {
      for (size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
    } catch (const std::system_error&) {
      // No more threads to be had: the ones started, and this one, read the rest.
    }
    // This thread takes files too, so the work gets done even with no helpers.
    work();
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    for (std::string& line : notes[i]) files::note(std::move(line));
    if (read_sessions[i]) out.push_back(std::move(*read_sessions[i]));
  }
  return out;
}

}  // namespace quorbelin::import::claude
