/*
 * Turns a tool call, given as a name and JSON arguments, into display texts and permission
 * targets, and builds the list of tool schemas offered to the model. The list is put together from
 * small schema builders that feed add(), and its keys are sorted once at the end. A summary runs
 * from raw_summary through folded to a cut at 120 characters. An approval resolves the path
 * against the root and follows links on disk through inside and real_location, and after that
 * looks at the kind of tool. Tools are told apart by literal names, so a new one must be entered
 * in each table or chain that should know it.
 */
#include "harness/tools/describe.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <deque>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_members.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "computer/enabled.h"
#include "secrets/ask.h"
#include "system/fs.h"

namespace quorbelin::harness::tools::describe {

std::string display_name(std::string_view name) {
  // The size is written out: a twenty-first entry does not compile until it is raised, whereas a
  // size above the number of entries leaves pairs of empty strings at the end without an error.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kShown{{
      {"read_file", "Read"},
      {"edit_file", "Edit"},
      {"write_file", "Write"},
      {"list_dir", "LS"},
      {"glob", "Glob"},
      {"grep", "Grep"},
      {"bash", "Bash"},
      {"fetch_url", "WebFetch"},
      {"ask_user", "AskUserQuestion"},
      {"update_plan", "TodoWrite"},
      {"propose_plan", "ExitPlanMode"},
      {"job_output", "JobOutput"},
      {"job_kill", "JobKill"},
      {"job_list", "JobList"},
      {"computer_screenshot", "Screenshot"},
      {"computer_move", "MoveMouse"},
      {"computer_click", "Click"},
      {"computer_type", "Type"},
      {"computer_key", "PressKey"},
      {"computer_scroll", "Scroll"},
  }};
  for (const auto& [tool, shown] : kShown)
    if (tool == name) return std::string(shown);
  return std::string(name);
}

namespace {

using permissions::decide::Target;
using permissions::types::PermissionKind;
using threads::types::AccessMode;
namespace stdfs = std::filesystem;

// --- The tool list -------------------------------------------------------------------------------

Json typed(std::string_view type, std::string_view description = {}) {
  // The nested braces matter: nlohmann reads a list of two-element lists that each start with a
  // string as an object, so this gives {"type": "string"} and not an array.
  Json schema{{"type", type}};
  if (!description.empty()) schema["description"] = description;
  return schema;
}

Json text(std::string_view description = {}) { return typed("string", description); }
Json integer(std::string_view description = {}) { return typed("integer", description); }
Json boolean(std::string_view description = {}) { return typed("boolean", description); }
Json array_of(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }
Json one_of(std::initializer_list<std::string_view> values) {
  Json schema = text();
  schema["enum"] = Json::array();
  for (auto value : values) schema["enum"].push_back(value);
  return schema;
}

// An object schema; "required" only when something is.
Json object(Json properties, std::initializer_list<std::string_view> required = {}) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (required.size() > 0) {
    schema["required"] = Json::array();
    for (auto name : required) schema["required"].push_back(name);
  }
  return schema;
}

// Appends one entry in the shape of a function tool. The list keeps the order of these calls, so
// moving a call changes the text the model receives even though object keys are sorted later.
void add(Json& tools, std::string_view name, std::string_view description, Json parameters) {
  tools.push_back({{"type", "function"},
                   {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}});
}

constexpr std::string_view kPathHelp = "A path relative to the project root, or absolute";

// These eight go into both lists, planning included, so a tool that changes the project or runs
// commands belongs in add_acting_tools instead.
void add_reading_tools(Json& tools) {
  add(tools, "read_file",
      "Read a text file, or look at an image (PNG, JPEG, GIF, WebP). Returns numbered lines. Use offset and limit "
      "for long files.",
      object({{"path", text(kPathHelp)},
              {"offset", integer("First line to read, from 1")},
              {"limit", integer("How many lines to read")}},
             {"path"}));
  add(tools, "list_dir", "List a directory's entries. Directories end with /.", object({{"path", text(kPathHelp)}}));
  add(tools, "glob", "Find files whose path matches a glob such as **/*.rs, newest first. Skips ignored files.",
      object({{"pattern", text()}, {"path", text("Directory to search in; the project root by default")}},
             {"pattern"}));
  add(tools, "grep", "Search file contents with a regular expression. Returns path:line: text. Skips ignored files.",
      object({{"pattern", text("A RE2 regular expression")},
              {"path", text("File or directory to search; the project root by default")},
              {"glob", text("Only search files matching this glob, e.g. *.ts")},
              {"case_insensitive", boolean()}},
             {"pattern"}));
  add(tools, "fetch_url", "Fetch a web page or file over HTTP(S) and return its text.",
      object({{"url", text()}}, {"url"}));
  Json option = object({{"label", text()}, {"description", text()}}, {"label"});
  Json question = object({{"header", text("A label of a few words")},
                          {"question", text()},
                          {"options", array_of(std::move(option))},
                          {"multi_select", boolean()}},
                         {"question", "options"});
  add(tools, "ask_user",
      "Ask the user one or more multiple-choice questions when a decision is genuinely theirs. The user can also "
      "type their own answer.",
      object({{"questions", array_of(std::move(question))}}, {"questions"}));
  add(tools, "request_secret",
      "Ask the user to enter a secret, such as an API key, token or password, in a private card in the chat, and "
      "wait for the answer. You never see the value. Once saved, the result names an owner-only file holding it: "
      "read it inside the command that needs it, such as TOKEN=\"$(cat <file>)\" some-cli ..., and never print, "
      "echo or copy it. The file is deleted after 24 hours. When the user asks how to give you a secret, call this "
      "rather than explaining.",
      secrets::input_schema());
  Json step = object({{"text", text()}, {"status", one_of({"pending", "running", "done"})}}, {"text", "status"});
  add(tools, "update_plan",
      "Show the user a checklist of the steps of a multi-step task, and keep it current as steps finish.",
      object({{"steps", array_of(std::move(step))}}, {"steps"}));
}

// The limits named in these descriptions (120 and 600 seconds, 30000 and 600000 milliseconds) are
// text for the model and enforce nothing here, so they have to be kept equal to what the tools
// themselves apply.
void add_acting_tools(Json& tools) {
  add(tools, "write_file",
      "Create or overwrite a file with the given content. Prefer edit_file for changes to an existing file.",
      object({{"path", text(kPathHelp)}, {"content", text()}}, {"path", "content"}));
  add(tools, "edit_file",
      "Replace old_string with new_string in a file. old_string must match exactly, including indentation, and be "
      "unique unless replace_all is set. Read the file first.",
      object({{"path", text(kPathHelp)},
              {"old_string", text()},
              {"new_string", text()},
              {"replace_all", boolean()}},
             {"path", "old_string", "new_string"}));
  add(tools, "bash",
      "Run a shell command in the project root and return its output and exit code. A command still running at its "
      "timeout is not stopped: it keeps running as a background job, which job_output reads and job_kill stops.",
      object({{"command", text()},
              {"timeout", integer("Seconds to wait before the command moves to the background; 120 by default, at "
                                  "most 600")},
              {"run_in_background",
               boolean("Start it as a background job and return at once, for a server or a watcher")}},
             {"command"}));
  add(tools, "job_output", "Read what a background job printed since the last read, and whether it still runs.",
      object({{"job_id", text()},
              {"wait", boolean("Wait for the job to end first")},
              {"timeout_ms", integer("How long to wait, in milliseconds; 30000 by default, at most 600000")}},
             {"job_id"}));
  add(tools, "job_kill", "Stop a background job and everything it started.", object({{"job_id", text()}}, {"job_id"}));
  add(tools, "job_list", "List this thread's background jobs and where each stands.", object(Json::object()));
}

void add_computer_tools(Json& tools) {
  add(tools, "computer_screenshot",
      "Look at the screen. Returns the path of a PNG screenshot, which read_file can show you. Take one before and "
      "after each group of actions, since the screen changes only when you act.",
      object(Json::object()));
  add(tools, "computer_move", "Move the pointer, in screen pixels, without clicking.",
      object({{"x", integer()}, {"y", integer()}}, {"x", "y"}));
  add(tools, "computer_click", "Click the pointer at screen pixels, where you see the spot in the screenshot.",
      object({{"x", integer()}, {"y", integer()}, {"button", one_of({"left", "middle", "right"})}, {"double", boolean()}},
             {"x", "y"}));
  add(tools, "computer_type", "Type text into the focused field, as the keyboard would.",
      object({{"text", text()}}, {"text"}));
  add(tools, "computer_key",
      "Press one key, with modifiers held. Keys are named as on the keyboard: enter, tab, escape, space, backspace, "
      "delete, up, down, left, right, home, end, pageup, pagedown, or a single character.",
      object({{"key", text()}, {"modifiers", array_of(one_of({"ctrl", "shift", "alt", "meta"}))}}, {"key"}));
  add(tools, "computer_scroll", "Scroll the window under the pointer by notches; positive is down, or right when horizontal.",
      object({{"amount", integer()}, {"horizontal", boolean()}}, {"amount"}));
}

// --- Paths ---------------------------------------------------------------------------------------

// A path as a person reads it: its bytes as UTF-8, anything invalid shown as U+FFFD.
std::string path_text(const stdfs::path& path) { return utf8::make_valid(path.native()); }

// Joins the parts from index `from` on. The check for a slash at the end keeps a "/" component
// from doubling: {"/", "a", "b"} gives "/a/b" from 0, "b" from 2 and "" from 3.
std::string joined(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += parts[i];
  }
  return out;
}

// Whether `parts` begins with every component of `root`.
bool begins_with(const std::vector<std::string>& parts, const std::vector<std::string>& root) {
  // The size test must come first, because std::equal with three iterators would read past the end
  // of a shorter `parts`. Comparing whole components keeps /a/bc out of /a/b, which a comparison
  // of characters would let in.
  return parts.size() >= root.size() && std::equal(root.begin(), root.end(), parts.begin());
}

// Where `path` really lies: every part that exists is followed through symbolic links, also a
// link whose target is missing (writing through it would create the target), and what does not
// exist is appended as written, ".." taking off the last part. A loop of links gives none.
std::optional<std::vector<std::string>> real_location(const stdfs::path& path) {
  // The parts still to walk. A link's target is put back at the front, so its parts are walked
  // before whatever followed the link.
  std::deque<std::string> todo;
  std::error_code ec;
  stdfs::path whole = stdfs::absolute(path, ec);
  if (ec) return std::nullopt;
  for (auto& part : system::fs::components(whole)) todo.push_back(std::move(part));
  std::vector<std::string> real;  // below "/"
  bool exists = true;             // so far every part was found
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == "/") {
      real.clear();
      continue;
    }
    if (part == ".") continue;
    if (part == "..") {
      // Links followed so far are already replaced by their targets, so ".." climbs from where a
      // link led and not from the folder holding it. At the top there is nothing left to take off.
      if (!real.empty()) real.pop_back();
      continue;
    }
    real.push_back(part);
    if (!exists) continue;
    stdfs::path here = "/" + joined(real, 0);
    struct stat st;
    // lstat looks at the link itself, so a link with a missing target is still found and followed;
    // stat would report it as missing and leave it under its own name.
    if (::lstat(here.c_str(), &st) != 0) {
      exists = false;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    // The count runs over the whole walk, so two links that name each other end here: the 41st
    // link gives none instead of an endless loop.
    if (++links > 40) return std::nullopt;
    stdfs::path target = stdfs::read_symlink(here, ec);
    if (ec) return std::nullopt;
    // The link's own name comes off so that a relative target is read from the folder holding it:
    // with inner.txt pointing to b/real.txt, /p/q/inner.txt becomes /p/q and then /p/q/b/real.txt.
    // An absolute target starts with "/", which clears `real` above.
    real.pop_back();
    auto parts = system::fs::components(target);
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  real.insert(real.begin(), "/");
  return real;
}

// Whether `path` lies in the project. Judged on where both really lie, not on how they are
// written: a link in the project that leads out of it (a cloned repository can carry one) must not
// let a read or a write through it pass as one inside.
bool inside(const stdfs::path& path, const stdfs::path& root) {
  // The root is followed too, so a project opened through a link still holds its own files. If
  // either walk fails the answer is false, and approval then treats the path as outside.
  auto real_path = real_location(path);
  auto real_root = real_location(root);
  return real_path && real_root && begins_with(*real_path, *real_root);
}

// --- Arguments -----------------------------------------------------------------------------------

std::string argument(const Json& arguments, std::string_view key) { return json::text_or(arguments, key); }

// "x", "y" and "amount" as written: a string itself, a number's decimal text.
std::string number_text(const Json& arguments, std::string_view key) {
  // A JSON boolean is not a number to nlohmann, so true, null and a missing key all end as the
  // empty string, while 2.5 stays "2.5".
  const Json& value = json::member(arguments, key);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return json::write(value);
  return {};
}

// The pieces of `raw` between runs of white space, joined by single spaces.
std::string folded(std::string_view raw) {
  // Made valid first so that decode below meets whole characters. `rest` points into `valid`,
  // which therefore has to outlive the loop.
  std::string valid = utf8::make_valid(raw);
  std::string_view rest = valid;
  std::string out;
  size_t i = unicode::skip_space(rest, 0);
  while (i < rest.size()) {
    size_t end = i;
    // skip_space returning its own start means that no white space begins at `end`, so the piece
    // goes on. Moving by the length that decode reports keeps multi-byte characters whole.
    while (end < rest.size() && unicode::skip_space(rest, end) == end) {
      size_t n;
      unicode::decode(rest, end, n);
      end += n;
    }
    // The space goes in before a piece and not after it, so white space at either end leaves
    // nothing: "  a \n b " becomes "a b".
    if (!out.empty()) out += ' ';
    out.append(rest.substr(i, end - i));
    i = unicode::skip_space(rest, end);
  }
  return out;
}

// The order of the tests matters: the last one shows "path" for whatever name is left, so a tool
// whose "path" should not be shown has to return before it. That is why glob and grep, which may
// carry both, are caught early for their pattern.
std::string raw_summary(std::string_view name, const Json& arguments, const stdfs::path& root) {
  if (name == "bash") return argument(arguments, "command");
  if (name == "glob" || name == "grep") return argument(arguments, "pattern");
  if (name == "fetch_url") return argument(arguments, "url");
  if (name == "job_output" || name == "job_kill") return argument(arguments, "job_id");
  if (name == "computer_type") return argument(arguments, "text");
  if (name == "ask_user") {
    const Json& questions = json::member(arguments, "questions");
    return questions.is_array() && !questions.empty() ? argument(questions.front(), "question") : std::string();
  }
  if (name == "computer_key") {
    std::vector<std::string> keys;
    const Json& modifiers = json::member(arguments, "modifiers");
    if (modifiers.is_array())
      for (const Json& modifier : modifiers)
        if (modifier.is_string()) keys.push_back(modifier.get<std::string>());
    // Added even when "key" is missing, so the modifier "ctrl" alone reads "ctrl+". Modifiers that
    // are not strings were skipped above, so [1, "alt"] with "x" reads "alt+x".
    keys.push_back(argument(arguments, "key"));
    std::string out;
    for (size_t i = 0; i < keys.size(); ++i) out += (i ? "+" : "") + keys[i];
    return out;
  }
  if (name == "computer_move" || name == "computer_click")
    return number_text(arguments, "x") + ", " + number_text(arguments, "y");
  // "horizontal" is written as JSON whatever its type, so a scroll by 3 without it reads "3 null"
  // and not "3 false".
  if (name == "computer_scroll")
    return number_text(arguments, "amount") + " " + json::write(json::member(arguments, "horizontal"));
  if (name == "job_list" || name == "update_plan" || name == "propose_plan" || name == "computer_screenshot") return {};
  // Sorted so that equal arguments give equal text whatever order their keys came in.
  if (name.starts_with("mcp__")) return json::write(json::sorted(arguments));
  if (const std::string* path = json::text_at(arguments, "path")) return shown(system::fs::resolve(root, *path), root);
  return {};
}

// approval judges these by location. A new tool that takes a path must be named here, or its calls
// outside the project would not be recognised as such.
bool takes_path(std::string_view name) {
  return name == "read_file" || name == "write_file" || name == "edit_file" || name == "list_dir" ||
         name == "glob" || name == "grep";
}

bool is_screen_tool(std::string_view name) {
  return name == "computer_screenshot" || name == "computer_move" || name == "computer_click" ||
         name == "computer_type" || name == "computer_key" || name == "computer_scroll";
}

}  // namespace

Json definitions(bool plan) {
  Json tools = Json::array();
  add_reading_tools(tools);
  if (plan) {
    // Planning offers nothing that writes, runs or touches the screen.
    add(tools, "propose_plan",
        "Present the finished implementation plan to the user, as Markdown. Call this once, when the plan is ready.",
        object({{"plan", text()}}, {"plan"}));
  } else {
    add_acting_tools(tools);
    // The flag is read on each call, so a switch shows in the next list. The sizes follow: 8 + 6 =
    // 14 tools, 20 with the six for the screen, and 9 in plan mode whatever the flag says.
    if (computer::ENABLED.load()) add_computer_tools(tools);
  }
  return json::sorted(tools);
}

std::string shown(const stdfs::path& path, const stdfs::path& root) {
  auto parts = system::fs::components(path);
  auto base = system::fs::components(root);
  // An empty root would count as the start of any path, so it is tested apart and the path is
  // given whole.
  if (base.empty() || !begins_with(parts, base)) return path_text(path);
  return utf8::make_valid(joined(parts, base.size()));
}

std::string summary(std::string_view name, const Json& arguments, const stdfs::path& root) {
  // Folded before it is cut, so white space that vanishes does not count towards the 120. The
  // limit is in characters, so a two-byte "é" counts once.
  std::string line = folded(raw_summary(name, arguments, root));
  return std::string(unicode::first_chars(line, 120));
}

// Where the path leads is decided first; past that block a resolved path lies inside the project,
// and the tool's name and the mode settle the rest. An Approval whose `ask` is false is not the
// same as none: it is still handed to the caller with its target, so the permission rules can
// decide.
std::optional<Approval> approval(std::string_view name, const Json& arguments, AccessMode mode,
                                 const stdfs::path& root) {
  const std::string* path = json::text_at(arguments, "path");
  std::optional<stdfs::path> resolved;
  // Only the tools that take a path are judged by it: a stray "path" on a command, a web fetch or a
  // screen action must not turn it into a folder read and hide what it does from the person.
  if (path && takes_path(name)) resolved = system::fs::resolve(root, *path);
  if (resolved && !inside(*resolved, root)) {
    std::string where = path_text(*resolved);
    bool ask = mode != AccessMode::FullAccess;
    if (name == "write_file" || name == "edit_file")
      return Approval{"Change a file outside the project", where, Target::of(PermissionKind::Edit, where), ask};
    std::string folder = where;
    // Reading one file is asked as its folder: /etc/hosts gives the target /etc, while the detail
    // still names the file. For list_dir, glob and grep the path itself is the target.
    if (name == "read_file" && resolved->has_relative_path()) folder = path_text(resolved->parent_path());
    return Approval{"Read outside the project", where, Target::of(PermissionKind::Folder, folder), ask};
  }
  if (name == "bash") {
    // Kept exactly as sent, unlike in the summary, so "ls  -la" reaches the person and the rules
    // with both spaces.
    std::string command = argument(arguments, "command");
    return Approval{"Run a command", command, Target::of(PermissionKind::Command, command),
                    mode == AccessMode::Supervised || mode == AccessMode::AutoAcceptEdits};
  }
  if (name == "edit_file" || name == "write_file") {
    std::string detail = resolved ? shown(*resolved, root) : std::string();
    // Without a usable path the call still yields an approval, with an empty detail and no
    // resources in its target, so a malformed edit does not go through as one that needs no
    // consent.
    Target target = resolved ? Target::of(PermissionKind::Edit, path_text(*resolved)) : Target{PermissionKind::Edit, {}};
    return Approval{name == "edit_file" ? "Edit a file" : "Write a file", detail, std::move(target),
                    mode == AccessMode::Supervised};
  }
  // From auto-accept-edits on a fetch no longer asks, whereas commands and screen actions go on
  // asking until auto.
  if (name == "fetch_url") {
    std::string url = argument(arguments, "url");
    return Approval{"Fetch a web page", url, Target::of(PermissionKind::Web, url), mode == AccessMode::Supervised};
  }
  if (is_screen_tool(name))
    return Approval{fmt::format("{} the screen", name == "computer_screenshot" ? "Look at" : "Use"), "the whole screen",
                    Target::of(PermissionKind::Screen, "screen"),
                    mode == AccessMode::Supervised || mode == AccessMode::AutoAcceptEdits};
  // Reads inside the project end here, and so do the job tools, questions, plans, MCP tools and
  // names not known above.
  return std::nullopt;
}

}  // namespace quorbelin::harness::tools::describe
