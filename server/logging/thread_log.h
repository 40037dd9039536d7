// Chat logs: one log per chat in the launch folder, "chat-<thread id>.log", written by one writer
// thread for all chats. A chat's lines wait in memory (up to 512 KiB, oldest dropped first) until
// the chat logs its first warning or error or a chat report is asked for; only then is its file
// created. Waiting lines are rendered only once they may reach the file (up to 4 MiB of records
// wait unrendered). A file passing 4 MiB is cut to its last 2 MiB of lines. A chat report stands
// at the head of the file above the line "== Chat log ==".
//
//   thread_log::THREAD_LOG.text(LogLevel::Info, thread_id, "chat", "renamed");
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "logging/channel.h"
#include "logging/core/record.h"

namespace quorbelin::logging::thread_log {

// A request to put a chat report at the head of a chat's file; answered with the file's path or an
// error sentence.
struct Report {
  std::string thread;
  std::string head;
  std::promise<Result<std::filesystem::path>> answer;
};

struct ChatState {
  std::filesystem::path folder;
  detail::Channel<std::variant<Record, Report, detail::Barrier>> channel;
};

class ThreadLog : public detail::LaunchLog<ChatState> {
 public:
  constexpr ThreadLog() = default;

  // Starts the writer thread on the launch folder. Only the first call counts.
  void init(const std::filesystem::path& folder);

  // Queues a record for the chat the source names; dropped without a chat, when the level does not
  // admit it, or before init.
  void write(LogLevel level, std::string_view target, const Source& source, Body body);

  // A plain line about a chat, e.g. target "chat" and text "renamed" at info.
  void text(LogLevel level, std::string_view thread, std::string_view target, std::string_view text);

  // The chat's log files in earlier launch folders, oldest first, never this launch's.
  std::vector<std::filesystem::path> earlier(std::string_view thread) const;

  // Asks the writer to put `head` at the top of the chat's file (after every line sent before).
  // Nothing when the chat log has not been started.
  std::optional<std::future<Result<std::filesystem::path>>> report(std::string thread, std::string head);

  // The launch folder given to init, else nullptr.
  const std::filesystem::path* folder() const;
};

extern ThreadLog THREAD_LOG;

// A chat log's text as its head (everything up to and including the first "\n== Chat log ==\n")
// and its body (the rest, or the whole text when there is no head).
struct Split {
  std::optional<std::string_view> head;
  std::string_view body;
};
Split split(std::string_view text);

// Whether a thread id may name a chat log file (no "\", ".", "/" or NUL).
bool valid_id(std::string_view thread);

// The user's home folder as text (HOME, else USERPROFILE), or empty when it is shorter than two
// bytes, so that a home of "/" is never replaced.
std::string home_text();

// `text` with the home folder written as "~" wherever it stands as a whole path prefix: followed by
// "/", the end of the text, white space, a quote or a delimiter. "/home/anna" stays whole when the
// home is "/home/ann".
std::string replace_home(std::string_view text, std::string_view home);

}  // namespace quorbelin::logging::thread_log
