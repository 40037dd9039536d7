// The chat report: one plain-text document with what a maintainer needs to understand what
// happened in one chat. It is written at the head of the chat's log file of this launch (through
// the chat-log writer, so it never interleaves with the chat's lines) and its path is returned for
// the desktop to show.
//
//   auto path = TRY(report::thread_report(thread_id, {
//       .thread = [&](std::string_view id) { return store.thread(id); },
//       .project_root = [&](std::string_view id) { return server.project_root(id); },
//       .settings = [&]() -> Result<Json> { return json::to_value(store.settings()); },
//   }));
//
// The text: "Quorbelin chat report, {local time}", then the sections "System" (the system facts),
// "Chat" (the chat's own state), "Replies" (one line per message with its failed tools, refusal and
// error), "This launch's warnings and errors", "Settings" and, when the chat has logs in earlier
// launch folders, "Earlier launches". JSON sections are scrubbed (secret keys blanked, strings
// redacted and cut to 300 characters), the reply list and the warnings are redacted, and the home
// folder is written "~" wherever it begins a path.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "logging/system.h"
#include "threads/types.h"

namespace quorbelin::logging::report {

using threads::messages::Messages;
using threads::types::Thread;

// The thread's project as the report shows it: nullopt for a chat without a project; otherwise the
// project's folder already passed through system::shown, or the error sentence of its lookup.
using ProjectOutcome = std::optional<Result<std::string>>;

// Why a report could not be handed to the chat-log writer.
enum class Undelivered {
  NotStarted,  // the chat log was never started in this launch
  Stopped,     // its writer no longer takes requests
};

// A report handed to the chat-log writer: the writer's answer to come (the file's path or its
// error sentence), or why it was not handed over.
using Delivery = std::expected<std::future<Result<std::filesystem::path>>, Undelivered>;
using Deliver = std::function<Delivery(std::string thread, std::string head)>;

// Hands a report to this launch's chat log (THREAD_LOG).
Delivery to_chat_log(std::string thread, std::string head);

// What the report reads from the engine.
struct ReportSources {
  // A copy of a thread with all its messages, or nullopt (the store's thread lookup).
  std::function<std::optional<Thread>(std::string_view id)> thread;
  // A project's folder, or the lookup's error sentence.
  std::function<Result<std::filesystem::path>(std::string_view project_id)> project_root;
  // The application settings in their JSON form, or the converter's error text.
  std::function<Result<Json>()> settings;
  // The agent programs for the "cli" and "cliVersion" facts.
  system::AgentLookup agents = system::agents();
  Deliver deliver = to_chat_log;
  // How long the chat-log writer may take to answer.
  std::chrono::milliseconds wait = std::chrono::seconds(5);
};

// Builds the report of a thread, puts it at the head of the chat's log file and returns the file's
// path. Fails with "Chat not found", the settings converter's text, "There are no logs yet",
// "The chat log has stopped", "The chat log did not answer" or the writer's own error sentence.
Result<std::filesystem::path> thread_report(std::string_view thread_id, const ReportSources& sources);

// The whole report text before the home folder is replaced: the first line with `now_ms` as local
// time, then the sections.
std::string text(const Thread& thread, const ProjectOutcome& project, const Json& facts, const Json& settings,
                 uint64_t now_ms, const system::AgentLookup& agents);

// The chat facts as scrubbed pretty JSON, members sorted by key.
std::string chat(const Thread& thread, const ProjectOutcome& project, const system::AgentLookup& agents);

// One summary line per message, each followed by its failed tool calls, refusal and error; redacted.
std::string replies(const Messages& messages);

// The lines of this launch's "main.log" and "window.log" that hold "[warning]" or "[error]",
// redacted, sorted, the last 300; "none" when there are none; empty before the launch folder exists.
std::string problems();

// The chat's logs of earlier launches, oldest first, each as "-- {launch folder} --" and the log's
// lines below its report head.
std::string earlier(std::string_view thread);

// A JSON value with its members sorted by key, scrubbed, as pretty JSON.
std::string pretty(const Json& value);

// A text as Rust's Debug prints an optional string: None, or Some("…") with the text quoted and
// escaped as a string literal.
std::string debug_option(const std::optional<std::string>& text);

}  // namespace quorbelin::logging::report
