// The thread operations' own records and rules, apart from the engine that runs them: the new
// thread's argument, building a new or forked thread, the thread list's summaries, the chat-log
// texts, and the checks that keep ids from becoming paths outside their folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec.h"
#include "base/result.h"
#include "threads/types.h"

namespace quorbelin::threads::ops {

using types::AccessMode;
using types::AgentKind;
using types::Thread;

inline constexpr std::string_view LOG_TARGET = "quorbelin_server::threads::ops";

// The argument of creating a thread, read from the command's JSON arguments.
struct NewThread {
  std::optional<std::string> id;  // none: a new id is made
  std::optional<std::string> project_id;
  AgentKind agent = AgentKind::Claude;
  std::optional<std::string> model;
  AccessMode access_mode = AccessMode::FullAccess;
  std::optional<std::string> effort;
  std::optional<uint64_t> compact_window;
  bool plan_mode = false;
  bool operator==(const NewThread&) const = default;
};

// The sort key of a thread created at `created_at`: newer threads sort first.
int64_t position_of(uint64_t created_at);

// Whether a model name or an effort level could be one an agent lists: none begins with "-" (it
// would read as an option of the agent's command line) or holds a control character. The refusal
// names the setting: "A model name can't begin with \"-\" or contain control characters".
Status check_model(const std::optional<std::string>& model);
Status check_effort(const std::optional<std::string>& effort);

// A new thread with an empty conversation. A given id must be a UUID, since the id names the
// thread's scratch folder, chat log and checkpoint refs: "A chat's id must be a UUID: {id}". The
// model and effort pass check_model and check_effort.
Result<Thread> make_thread(const NewThread& spec, std::string title, uint64_t now);

// A copy of `source` up to and including its first message with `message_id` ("Message not
// found"), as a new thread titled "<title> (fork)" that hands the copied conversation to its agent
// as a transcript. A copied reply that was still running is closed as the end of a turn closes it
// (cancelled), so the fork never shows a reply or approval that nothing will finish.
Result<Thread> fork_of(const Thread& source, std::string_view message_id, uint64_t now);

// The thread as the thread list shows it: every field but the agent's session id and slash commands
// (none and empty; the opened thread brings them), and only the messages the list needs: any
// that streams, is queued, or has a running or waiting background task or a pending approval, whole
// (events still change them), and the last one, cut to `listed_cut` when it is none of these.
// Copies nothing else of the conversation.
Thread thread_summary(const Thread& thread);

// A settled message as the list carries it: its id, role, times and end state, without text, parts,
// tool calls or any other content.
messages::Message listed_cut(const messages::Message& message);

// Whether the thread list shows the message: the last one of its thread, or one that streams, is
// queued, or has a running or waiting background task or a pending approval.
bool shown_in_list(const messages::Message& message, bool last);

// ---- chat-log texts ----------------------------------------------------------------------------

std::string created_line(const NewThread& spec);
std::string model_line(AgentKind agent, const std::optional<std::string>& model);
std::string effort_line(const std::optional<std::string>& effort);
std::string access_line(AccessMode mode);
std::string plan_mode_line(bool plan_mode);
std::string compact_window_line(std::optional<uint64_t> window);

// ---- paths named by ids ------------------------------------------------------------------------

// Whether a session id may name a file or folder: not empty, not starting with ".", and none of
// / \ * : ? " < > | (nor a NUL).
bool is_plain_name(std::string_view name);

// The scratch folder of a chat: `chats_dir`/<id>, only for an id that is a UUID (one component).
std::optional<std::filesystem::path> scratch_folder(const std::filesystem::path& chats_dir, std::string_view id);

// Removes the built-in agent's saved session `session_id` from `sessions_dir`: the file
// "<id>.json" and the folder "<id>", only when the id is a plain name. Failures are ignored.
void remove_session_files(const std::filesystem::path& sessions_dir, std::string_view session_id);

}  // namespace quorbelin::threads::ops

QUORBELIN_RECORD_DECL(quorbelin::threads::ops::NewThread);
