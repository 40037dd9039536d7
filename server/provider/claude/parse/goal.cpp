/*
 * Turns the text of a goal command's answer into a goal update, and a session's transcript into
 * the status of an objective. goal_from_command works on the text alone; goal_outcome finds the
 * transcript under the configured folder and walks its lines from last to first until a verdict
 * names the objective. Both cut the attachment list off with before_attachments, so that an
 * objective taken from an answer can later match the condition in a verdict.
 */
#include "provider/claude/parse/goal.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "provider/claude/config.h"
#include "provider/members.h"
#include "threads/text.h"

namespace quorbelin::provider::claude::parse::goal {

namespace stdfs = std::filesystem;
using threads::types::GoalStatus;

namespace {

constexpr std::string_view kAttached = "\n\nAttached:\n";

// Without the marker, find gives npos and substr keeps the whole text. The result is a view into
// the caller's text.
std::string_view before_attachments(std::string_view text) { return text.substr(0, text.find(kAttached)); }

// The checks counted in the tail of "Goal active: OBJECTIVE (N ...": its first word as a 32-bit
// count with an optional "+", else 0.
uint32_t count_of(std::string_view tail) {
  auto words = threads::text::words(tail);
  if (words.empty()) return 0;
  std::string_view word = words.front();
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return 0;
  uint32_t n = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), n);
  // The whole word must be digits: "7)" stops at the bracket and 4294967296 does not fit in 32
  // bits, so both give 0.
  if (error != std::errc() || end != word.data() + word.size()) return 0;
  return n;
}

// A session id names a file: one that could lead out of the transcripts' folders is none of
// Claude Code's.
bool plain_name(std::string_view id) {
  // A NUL is refused too, since the system would take the path to end there.
  return !id.empty() && id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::optional<stdfs::path> transcript(std::string_view session_id) {
  if (!plain_name(session_id)) return std::nullopt;
  auto home = config::home();
  if (!home) return std::nullopt;
  std::string file = std::string(session_id) + ".jsonl";
  // With an error code a missing "projects" folder ends the search instead of throwing.
  std::error_code ec;
  stdfs::directory_iterator it(*home / "projects", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    stdfs::path candidate = it->path() / file;
    // Kept apart from ec: a folder without the file may set an error here, which must not end the
    // loop.
    std::error_code status_ec;
    if (stdfs::is_regular_file(candidate, status_ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<parsed::GoalUpdate> goal_from_command(std::string_view text) {
  // "Goal set: " is exactly 10 bytes, so the shortest accepted answer carries an empty objective.
  if (text.size() < 10) return std::nullopt;
  if (text.starts_with("Goal set: ")) {
    std::string_view objective = threads::text::trim(before_attachments(text.substr(10)));
    return parsed::NewObjective{std::string(objective), 0};
  }
  if (text.size() == 10) return std::nullopt;
  if (text.size() == 11) {
    if (text == "No goal set") return parsed::GoalCleared{};
    return std::nullopt;
  }
  if (text.starts_with("Goal cleared") || text.starts_with("No goal set")) return parsed::GoalCleared{};
  if (text.size() == 12 || !text.starts_with("Goal active: ")) return std::nullopt;
  std::string_view rest = text.substr(13);
  std::string_view first = rest.substr(0, rest.find('\n'));
  if (first.size() < rest.size() && first.ends_with('\r')) first.remove_suffix(1);
  std::string_view objective, tail;
  // The last " (" splits, so earlier brackets stay in the objective: "Fix (a) and (b) (2 checks)"
  // gives "Fix (a) and (b)" and 2.
  if (size_t split = first.rfind(" ("); split != std::string_view::npos) {
    objective = first.substr(0, split);
    tail = first.substr(split + 2);
  } else {
    // Here the bracket yields just the count; the objective keeps it, as in "more (5 later)" with
    // count 5.
    size_t split_rest = rest.rfind(" (");
    if (split_rest == std::string_view::npos) return std::nullopt;
    objective = unicode::trim_end(before_attachments(rest));
    tail = rest.substr(split_rest + 2);
  }
  return parsed::NewObjective{std::string(objective), count_of(tail)};
}

GoalStatus goal_outcome(std::string_view session_id, std::string_view objective) {
  auto path = transcript(session_id);
  if (!path) return GoalStatus::Paused;
  std::ifstream file(*path, std::ios::binary);
  std::stringstream buffer;
  buffer << file.rdbuf();
  std::string text = file ? buffer.str() : std::string();
  std::string_view rest = text;
  while (!rest.empty()) {
    // Searching back from the last byte makes a final newline yield one empty line, which the text
    // test below skips.
    size_t start = rest.rfind('\n', rest.size() - 1);
    std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(0, start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A cheap text test first, so that most of a long transcript need not be parsed as JSON.
    if (line.find("\"goal_status\"") == std::string_view::npos) continue;
    auto value = json::parse(line);
    if (!value) continue;
    const Json& a = members::member(*value, "attachment");
    const std::string* condition = members::text_at(a, "condition");
    if (members::text_or(a, "type") != "goal_status" || !condition) continue;
    // The objective is compared as given, so the caller passes it without attachments or trailing
    // space.
    if (unicode::trim_end(before_attachments(*condition)) != objective) continue;
    if (members::is_true(a, "met")) return GoalStatus::Complete;
    if (members::is_true(a, "failed")) return GoalStatus::Blocked;
    // The newest matching verdict decides even when it is neither met nor failed; older ones are
    // not consulted.
    return GoalStatus::Paused;
  }
  return GoalStatus::Paused;
}

}  // namespace quorbelin::provider::claude::parse::goal
