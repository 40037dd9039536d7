// The built-in agent's bridge process ("--api-bridge"): one turn of the built-in agent in a helper
// process of its own. `run` reads the turn request (the first line of standard input), starts the
// input reader for the lines the application writes while the turn runs, loads or starts the
// session, builds the agent record and runs the turn; every event leaves the process as one JSON
// line on standard output through `emit`.
//
// Threads: the main thread runs `run` and the whole turn, and alone touches the `Agent`; the input
// reader only parses lines and sends them into the input channel, the one path between the two;
// `emit` locks standard output, so lines from any thread stay whole.
//
// The session file ("<sessionsDir>/<session id>.json", private, rewritten whole by every save)
// holds the conversation: {"context":…,"messages":[…],"model":…}. A session id becomes a file name,
// so only plain names (letters, digits, "_" and "-") are taken from the request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/codec.h"
#include "base/json.h"
#include "base/result.h"
#include "harness/agent/request.h"
#include "permissions/decide.h"
#include "plugins/agent_hooks.h"
#include "provider/mcp/config.h"
#include "threads/types.h"

namespace quorbelin::harness::agent::turn {

// A picture attached to a message. JSON: "data" (Base64 of its bytes) and "mediaType", both
// required.
struct ImageIn {
  std::string data;
  std::string media_type;
};

// The model that describes pictures for a model that takes none. JSON: "baseUrl", "model" and
// "provider" required; "apiKey" and "headers" optional.
struct Vision {
  std::string base_url;
  std::optional<std::string> api_key;
  std::map<std::string, std::string> headers;
  std::string model;
  std::string provider;
};

// An MCP tool offered to the model besides the built-in tools; a call of it goes back to the
// application, which runs it.
using McpTool = provider::mcp::config::TurnTool;
using AgentHook = plugins::agent_hooks::AgentHook;

// The turn request, the first line of standard input. A missing required key, a key given twice or
// a value of the wrong type makes the whole line unreadable; unknown keys ("preset" among them) are
// ignored. JSON keys in the comments.
struct Request {
  std::string base_url;                        // "baseUrl", required
  std::optional<std::string> api_key;          // "apiKey": the bearer token
  std::map<std::string, std::string> headers;  // "headers": extra headers of every model request
  std::string model;                           // "model", required
  std::string provider;                        // "provider", required: the service's display name
  std::string root;                            // "root", required: the project folder
  std::string sessions_dir;                    // "sessionsDir", required
  std::optional<std::string> session_id;       // "sessionId": the session to resume; none: a new one
  std::string text;                            // "text", required: the user's message
  std::vector<ImageIn> images;                 // "images"
  bool images_ok = false;                      // "imagesOk", required: the model takes pictures
  std::optional<Vision> vision;                // "vision"
  // "mode", required: who asks before tools act
  threads::types::AccessMode mode = threads::types::AccessMode::Supervised;
  bool plan = false;                        // "plan", required
  std::optional<std::string> effort;        // "effort": reasoning effort
  uint64_t compact_window = 0;              // "compactWindow": 0 sets no cap of its own
  std::optional<std::string> instructions;  // "instructions"
  std::string system_prompt;                // "systemPrompt": the service's own prompt
  std::optional<std::string> command;       // "command": "compact" compacts instead of sending
  std::vector<McpTool> mcp_tools;           // "mcpTools"
  std::vector<AgentHook> hooks;             // "hooks": run around tool calls
};

// Reads a request line. The error describes what is wrong by key, line and column only, never
// with a piece of the line, which holds the API key.
Result<Request> read_request(std::string_view line);
// The same for a line already parsed into `value` (a request line may be megabytes of pictures).
Result<Request> read_request(std::string_view line, const Result<Json>& value);

// Writes `value` as one event line on standard output: compact, the keys of every object in byte
// order, a single "\n", flushed at once, standard output held for the whole line. A failed write
// is ignored.
void emit(const Json& value);

// The model's context window.
struct Window {
  bool looked_up = false;          // asked of the service yet
  std::optional<uint64_t> tokens;  // none: the service did not say
};

// The version of a file the agent read or wrote: its modification time and size, links followed.
// A write over a file whose version moved since the agent saw it would undo someone else's change.
struct FileVersion {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  uint64_t size = 0;
  bool operator==(const FileVersion&) const = default;
};

// What one tool call gives the model, and whether it was `propose_plan`, after which the turn ends
// once every call of the reply has run.
struct CallResult {
  std::string output;
  bool plan_proposed = false;
};

// How a tool ended inside the call step: the flag goes to the application in "api.tool_done", the
// model gets the text either way.
struct ToolOutcome {
  bool error = false;
  std::string text;
  bool operator==(const ToolOutcome&) const = default;
};

// How the process's model requests are sent: at most 30 s to connect and 600 s until the response
// head has come; a body is read as long as it flows; every status comes back as a response.
struct Client {
  std::chrono::milliseconds connect_limit{30'000};
  std::chrono::milliseconds head_limit{600'000};
};

// The built-in agent of one process: the turn request, the conversation and what the turn loop
// and the tools keep between steps. Owned by `run`, used by its thread alone.
struct Agent {
  Window window;
  channel::Receiver<Json> input;       // the later input lines
  Request request;                     // "compactWindow" in it follows the window lines
  std::string root;                    // the tools' working folder: the request's "root"
  std::string session_id;              // the request's, or a new UUID
  std::filesystem::path session_file;  // empty for a session id that is no plain name
  std::vector<Json> messages;          // the conversation as chat-completions messages
  std::vector<Json> pending;           // "steer" and "compact" lines held for the turn loop
  std::vector<ImageIn> opened_images;  // pictures read_file opened, for the next user message
  std::string last_call;               // the name and arguments of the latest tool call
  uint32_t repeats = 0;                // how many times in a row it was made
  std::string system;                  // the system prompt
  Json tools;                          // the tool definitions sent with every request (an array)
  std::map<std::filesystem::path, FileVersion> seen;      // files read or written, as they were
  std::map<std::string, Result<std::string>> prefetched;  // results of read-only calls run ahead
  Client http;
  uint64_t context = 0;       // tokens of the last reply that reported any
  bool quiet = false;         // a summary request runs: its text is not streamed
  bool input_closed = false;  // the input channel was found closed
  bool cut_off = false;       // the last reply stopped at the output limit

  // The record for `request`, its session loaded when it names one.
  static Agent open(Request request, channel::Receiver<Json> input);

  // Writes the session file: "context", "messages" and "model", in that order.
  Status save() const;
  // The turn; an error is the sentence of the process's "api.error".
  Status turn();
  // One model request of the conversation with `tools` offered, its text and reasoning streamed
  // as events unless `quiet`.
  std::expected<request::Reply, request::Failure> send(const std::optional<Json>& tools,
                                                       std::optional<size_t> reasoning_from = std::nullopt);
  // The content of a user message: the text alone, or the text and the pictures as parts.
  Json user_content(const std::string& text, const std::vector<ImageIn>& images) const;
  // What a model request takes of the request and the session.
  request::Connection connection() const;

  // ---- the turn loop's own steps (loop.cpp) ------------------------------------------------------
  // Runs the leading read-only calls of a reply side by side before the calls are handled in
  // order; their results wait in `prefetched` for `call`.
  void prefetch(const std::vector<request::Call>& calls);
  // Replaces the content of old tool results (all but the last `keep`; every one for 0) by a short
  // note; whether any was replaced.
  bool trim_results(size_t keep);

  // Takes in a line that came while the turn runs: steering and compaction lines are held in
  // `pending` for the end of the iteration, a new compaction window counts at once. False for any
  // other line, which is dropped.
  bool take_in(Json line);

  // ---- the context window and compaction (compact.cpp) ------------------------------------------
  // The model's context window in tokens, asked of the service once per process; none when it did
  // not say.
  std::optional<uint64_t> model_window();
  // Tokens every request carries besides the history: the system prompt and the tool definitions.
  uint64_t fixed_size() const;
  // The size in tokens at which the loop compacts on its own; 0 never.
  uint64_t compact_limit();
  // Replaces the older part of the conversation by a summary the model writes, keeping the latest
  // messages as they were. `automatic`: the loop compacts on its own (else the person asked).
  Status summarize(bool automatic);
  // Leaves out the older half of the conversation; whether anything was removed.
  bool drop_oldest();

  // ---- tool calls (calls.cpp) -------------------------------------------------------------------
  // Runs one tool call of a reply end to end: events, hooks, approval, the tool, the saved long
  // output and the repeat note. Never fails: every failure is the text the model gets.
  CallResult call(const request::Call& call);
  // Whether a read may run ahead of its turn, in parallel with the reads beside it: nothing of it
  // waits for the person or the application, watches it or needs ordering.
  bool reads_alone(std::string_view name, const Json& arguments) const;
  // The refusal of the first plug-in hook of `event` that matches `name` and refuses, if any.
  std::optional<std::string> run_hooks(plugins::types::HookEvent event, std::string_view name, const Json& input,
                                       const std::optional<std::string>& response);
  // Asks the application whether call `id` may run: "api.approval" when `ask`, else "api.check".
  bool approve(const std::string& id, const std::string& title, const std::string& detail,
               const permissions::decide::Target& target, bool ask);
  // The questions of an ask_user call, answered by the person.
  ToolOutcome ask(const std::string& id, const Json& arguments);
  // A tool the application carries out (shell, background jobs, secrets); `ended` is the error when
  // the turn ends before its answer.
  ToolOutcome call_own(const std::string& id, std::string_view tool, const Json& arguments, std::string_view ended);
  // The reply line to `id`; none once standard input has closed. Steering and compaction lines that
  // come meanwhile are kept for the turn loop; a new compaction window takes effect at once.
  std::optional<Json> wait(const std::string& id);
  // Remembers the version of the file a successful read_file, edit_file or write_file handled.
  void saw(std::string_view name, const Json& arguments);
  // read_file of an image: the picture joins the next user message. None for any other file.
  std::optional<ToolOutcome> read_image(const Json& arguments);
  // `text`, or, when longer than the model may get, its head and tail with the whole saved in the
  // session's output folder under a name made of call `id`.
  std::string fit(const std::string& id, const std::string& text) const;
};

// Whether `id` may name a session file: 1 to 128 letters, digits, "_" or "-".
bool plain_session_id(std::string_view id);

// The body of the "--api-bridge" mode; the process's exit status: 0 when the turn ended normally
// (a lost session and an empty compaction included), 1 after an "api.error" event.
int run();

}  // namespace quorbelin::harness::agent::turn

QUORBELIN_RECORD_DECL(quorbelin::harness::agent::turn::ImageIn);
QUORBELIN_RECORD_DECL(quorbelin::harness::agent::turn::Vision);
QUORBELIN_RECORD_DECL(quorbelin::harness::agent::turn::Request);
