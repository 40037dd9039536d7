// Thread titles: the plain title cut from a thread's first message, and the short title a model
// writes for it, asked through the Claude Code CLI, the Codex CLI or the thread's model service.
//
//   auto rest = title::without_leading_attachments(text, is_attachment);
//   std::string plain = title::title_from(rest);                  // at most 60 characters
//   std::string title = title::make_title({rest, agent, model, generate});  // blocks up to minutes
//
// Every failure of generation falls back to the plain title; only a program's unsuccessful end and
// a service's bad status are logged, as warnings under "quorbelin_server::threads::title".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/types/types.h"

namespace quorbelin::threads::title {

using provider::types::AgentKind;

inline constexpr std::string_view LOG_TARGET = "quorbelin_server::threads::title";

// The instructions given to every model; 19 lines, no line break at the end.
extern const std::string_view PROMPT;
// The answer's JSON schema: an object with one required text member "title".
inline constexpr std::string_view SCHEMA =
    R"({"type":"object","properties":{"title":{"type":"string"}},"required":["title"],"additionalProperties":false})";

inline constexpr size_t PLAIN_LIMIT = 60;       // characters of a plain title
inline constexpr size_t GENERATED_LIMIT = 120;  // characters of a generated title
inline constexpr size_t MESSAGE_LIMIT = 8000;   // characters of the message a model sees

// The limit of each CLI run and of the request to a model service: 60 s. Tests shorten it.
std::chrono::milliseconds time_limit();
void set_time_limit(std::chrono::milliseconds limit);

// The text with its leading attachment references removed: image links "![...](<...>)" and "@word"
// references whose word holds a "." or a "/" or names an attachment by the caller's test.
std::string_view without_leading_attachments(std::string_view text,
                                             const std::function<bool(std::string_view)>& names_attachment);

// The first line that says something (not a code fence, with a letter or digit), a goal command's
// objective in place of the command, cut to 60 characters. May be empty.
std::string title_from(std::string_view text);

// A model's answer tidied: first line, no surrounding quotes or trailing full stops, single spaces,
// at most 120 characters; none when nothing is left.
std::optional<std::string> clean(std::string_view raw);

// The prompt given to the CLIs: the instructions, "User message:" and the (already cut) text.
std::string cli_prompt(std::string_view text);

// The Claude Code CLI's arguments: the prompt, a JSON answer held to SCHEMA, the small model, and
// no tools, slash commands, MCP servers, saved session or hooks.
std::vector<std::string> claude_args(std::string_view prompt);

// Asks the Claude Code CLI in `folder`; none when it is missing, fails, times out or answers
// something else than the schema's object.
std::optional<std::string> from_claude(std::string_view prompt, const std::filesystem::path& folder);

// Asks the Codex CLI in `folder`, which receives "schema.json" and "answer.json".
std::optional<std::string> from_codex(std::string_view prompt, const std::filesystem::path& folder,
                                      const std::optional<std::string>& model);

// Asks a model service (the chat completions endpoint) described by a connection object with
// "baseUrl", "apiKey", "headers" and "model"; `text` is the already cut message.
std::optional<std::string> from_service(const Json& connection, std::string_view text);

// What one title run needs of the thread and the settings.
struct Request {
  std::string text;  // the first message without leading attachment references
  AgentKind agent = AgentKind::Claude;
  std::optional<std::string> model;
  bool generate = true;  // the generateTitles setting when the run started
};

// The title for a first message: a generated one when the settings allow it and a model answers,
// else the plain title. Blocks while the model is asked.
std::string make_title(const Request& request);

// What a title run does with the title it made, so that the run needs no engine.
struct RunSteps {
  // Stores the title only if the thread still has the title it had when the message was stored (a
  // person's rename wins); true when it was stored. False as well once the engine is gone.
  std::function<bool(const std::string& title)> store_if_unchanged;
  // Tells the interface the thread's new title.
  std::function<void(const std::string& title)> emit;
};

// One title run, the body of the thread `Server::name_thread` starts: makes the title, stores it
// unless it is empty, and sends "titleUpdated" only when it was stored.
void run(const Request& request, const RunSteps& steps);

}  // namespace quorbelin::threads::title
