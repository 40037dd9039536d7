/*
 * Turns one Codex item, given as JSON, into events appended to the caller's list. codex_item picks
 * a branch by the item's type; the command, file change, MCP and web search branches push a start
 * and, once the item is completed, a finish under the same id. A command goes through shell_words
 * and shown_command so that its summary is the inner script, and a file change takes its paths
 * from change_paths. Nothing is kept between calls, so only the id links a start to its finish. A
 * type without a branch, or no type, appends nothing.
 */
#include "provider/codex/items.h"

#include <fmt/format.h>

#include <array>

#include "base/unicode.h"
#include "provider/codex/input.h"
#include "provider/members.h"

namespace quorbelin::provider::codex::items {

namespace {

namespace events = orchestration::output::events;
using members::text_or;

// One character of `text` starting at i: its bytes (an invalid byte alone) and the code point.
std::string_view char_at(std::string_view text, size_t i, char32_t& c) {
  size_t n = 1;
  c = unicode::decode(text, i, n);
  // shell_words moves on by the length returned here, so it must be at least one byte or that loop
  // would not end.
  return text.substr(i, n);
}

// A path without a slash is returned whole and one that ends in a slash gives "": "/bin/bash"
// gives "bash" and "root/reviewer" gives "reviewer".
std::string last_part(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Compares the whole last part of the path, so "/bin/bash" matches but "fish" does not, although
// it ends in "sh".
bool is_shell(std::string_view program) {
  static constexpr std::array<std::string_view, 4> kShells{"bash", "dash", "zsh", "sh"};
  std::string name = last_part(program);
  for (auto shell : kShells)
    if (name == shell) return true;
  return false;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The id is taken by reference because callers use it again for the matching finish; name and
// summary are moved into the event.
void start_tool(std::vector<Parsed>& out, std::string_view message_id, const std::string& id, std::string name,
                std::string summary) {
  out.push_back(parsed::tool_started(message_id, {.id = id, .name = std::move(name), .summary = std::move(summary)}));
}

}  // namespace

std::vector<std::string> shell_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty() so that an empty pair of quotes still makes a word: "a '' b"
  // gives three words, the second empty.
  bool started = false;
  size_t i = 0;
  while (i < command.size()) {
    char32_t c = 0;
    std::string_view bytes = char_at(command, i, c);
    i += bytes.size();
    // An invalid byte is never taken for white space; it falls through and is copied into the word
    // as it is.
    if (c != unicode::kInvalid && unicode::is_space(c)) {
      if (started) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word.
      word.clear();
      started = false;
      continue;
    }
    started = true;
    if (c == '"') {
      // Going byte by byte is enough here: in UTF-8 the bytes of a longer character are all above
      // 0x7F and cannot be mistaken for a quote or a backslash.
      while (i < command.size() && command[i] != '"') {
        if (command[i] == '\\' && i + 1 < command.size()) {
          char next = command[i + 1];
          // Inside double quotes only these four lose their backslash; before another character it
          // is kept, so \q stays \q.
          if (next == '"' || next == '$' || next == '\\' || next == '`') {
            word.push_back(next);
            i += 2;
            continue;
          }
        }
        word.push_back(command[i++]);
      }
      if (i < command.size()) ++i;  // the closing quote
    } else if (c == '\'') {
      // Single quotes have no escapes, so everything up to the next one is copied in one go.
      size_t close = command.find('\'', i);
      size_t end = close == std::string_view::npos ? command.size() : close;
      word.append(command.substr(i, end - i));
      i = close == std::string_view::npos ? command.size() : close + 1;
    } else if (c == '\\') {
      // A backslash at the very end adds no text, but started is already true, so a lone one still
      // gives an empty word. Otherwise the next character is taken whole, even if it is a space or
      // several bytes long.
      if (i < command.size()) {
        char32_t next = 0;
        std::string_view literal = char_at(command, i, next);
        word.append(literal);
        i += literal.size();
      }
    } else {
      word.append(bytes);
    }
  }
  if (started) words.push_back(std::move(word));
  return words;
}

std::string shown_command(std::string_view command) {
  auto words = shell_words(command);
  // A quoted script is a single word, hence exactly three. "bash -lc echo hi" has four and is
  // shown as given.
  if (words.size() == 3 && is_shell(words[0]) && (words[1] == "-lc" || words[1] == "-c")) return words[2];
  return std::string(command);
}

std::vector<std::string> change_paths(const Json& item) {
  std::vector<std::string> paths;
  const Json& changes = members::member(item, "changes");
  if (!changes.is_array()) return paths;
  for (const Json& change : changes)
    if (const std::string* path = members::text_at(change, "path")) paths.push_back(*path);
  return paths;
}

void codex_item(bool completed, const Json& item, std::string_view root, std::string_view message_id,
                std::vector<Parsed>& out) {
  const std::string* type = members::text_at(item, "type");
  if (!type) return;
  std::string id = text_or(item, "id");
  std::string status = text_or(item, "status");
  bool failed = status == "failed" || status == "declined";

  if (*type == "agentMessage") {
    const std::string* text = members::text_at(item, "text");
    if (completed && text && !text->empty()) out.push_back(parsed::text_delta(message_id, *text));
  } else if (*type == "plan") {
    std::string text(unicode::trim(text_or(item, "text")));
    if (completed && !text.empty())
      out.push_back({Parsed::Event{events::PlanProposed{std::string(message_id), std::move(text)}}});
  } else if (*type == "commandExecution") {
    start_tool(out, message_id, id, "Shell", parsed::one_line(shown_command(text_or(item, "command"))));
    if (!completed) return;
    const Json& exit = members::member(item, "exitCode");
    // Only an integer exit code counts: 2 is an error, while null or the text "1" leaves the
    // verdict to the status.
    bool nonzero = exit.is_number_integer() && exit.get<int64_t>() != 0;
    out.push_back(parsed::tool_finished(message_id, id, failed || nonzero, text_or(item, "aggregatedOutput")));
  } else if (*type == "fileChange") {
    std::vector<std::string> shown;
    for (const auto& path : change_paths(item)) shown.push_back(parsed::relative(root, path));
    // The summary is joined before the loop below moves the paths out of shown.
    start_tool(out, message_id, id, "Edit", parsed::one_line(join(shown, ", ")));
    if (!completed) return;
    // A failed or declined change reports no touched files, only its finish.
    if (!failed)
      for (auto& path : shown) out.push_back(parsed::file_touched(message_id, std::move(path)));
    out.push_back(parsed::tool_finished(message_id, id, failed, {}));
  } else if (*type == "mcpToolCall") {
    start_tool(out, message_id, id, "MCP", fmt::format("{}.{}", text_or(item, "server"), text_or(item, "tool")));
    if (completed) out.push_back(parsed::tool_finished(message_id, id, failed, {}));
  } else if (*type == "webSearch") {
    start_tool(out, message_id, id, "WebSearch", parsed::one_line(text_or(item, "query")));
    // The status is not consulted, so even a failed search finishes without an error.
    if (completed) out.push_back(parsed::tool_finished(message_id, id, false, {}));
  } else if (*type == "subAgentActivity") {
    const std::string* thread = members::text_at(item, "agentThreadId");
    const std::string* kind = members::text_at(item, "kind");
    if (!thread || !kind) return;
    if (!completed && *kind == "started") {
      // This id hides the item's own. It is the request's id and carries the thread and the
      // agent's name, as in "subagent t2 reviewer", so that the response can be told apart by its
      // id alone.
      std::string id = input::ids::subagent_read(*thread, last_part(text_or(item, "agentPath")));
      out.push_back({Parsed::Reply{input::request(id, "thread/read", {{"threadId", *thread}})}});
    } else if (completed && *kind == "completed") {
      // The finish is filed under the subagent's thread id and not the item's id, and no start is
      // pushed here.
      out.push_back(parsed::tool_finished(message_id, *thread, false, {}));
    }
  }
}

}  // namespace quorbelin::provider::codex::items
