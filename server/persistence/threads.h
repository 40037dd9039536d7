// Thread and message rows: a `Thread` is one row of `threads`, one row of `messages` per message
// (with its index in the thread as `position`), and up to four per-thread keys in `app_state`;
// sidebar folders are rows of `folders`.
//
// None of these functions locks or begins a transaction: they run on the connection handed to
// them, inside the caller's transaction where there is one, and return the first database failure
// in the database's own words (the caller words it with `err`).
//
// Writes never move data between threads: a message row that belongs to another thread is left as
// it is and the write fails. An existing thread's creation time, position and folder, and an
// existing message's thread, role and creation time, are kept by the upserts; they change only
// through statements of their own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "persistence/database.h"
#include "persistence/statements.h"
#include "projects/types.h"
#include "threads/types.h"

namespace quorbelin::persistence::threads {

using Thread = ::quorbelin::threads::types::Thread;
using Message = ::quorbelin::threads::messages::Message;
using Messages = ::quorbelin::threads::messages::Messages;
using Folder = ::quorbelin::projects::Folder;

// The per-thread keys of `app_state`, each followed directly by the thread id.
inline constexpr std::string_view kCompactWindowKey = "compact-window:";
inline constexpr std::string_view kChatBackgroundKey = "chat-background:";
inline constexpr std::string_view kFavoriteKey = "favorite:";
inline constexpr std::string_view kPinnedKey = "pinned:";

// Every thread with its messages and per-thread keys, by `position` ascending. A row that does not
// convert (an unknown agent, access mode, role or status; a NULL or a value of the wrong type where
// one is required) fails the whole load. Unreadable JSON never does: lists come back empty and
// optional records none. Messages come back without background tasks, which are never stored.
DbResult<std::vector<Thread>> load_threads(Connection& conn);

// Every thread with its per-thread keys as `load_threads` gives it, but without messages: what
// opening the store reads, so that its cost follows the threads and not the messages.
DbResult<std::vector<Thread>> load_thread_rows(Connection& conn);

// One thread's messages by `position`, as `load_threads` gives them.
DbResult<Messages> load_messages(Statements& statements, std::string_view thread_id);

// Of every thread that has messages, by thread id: its last message, and the messages that wait
// on the person (queued, or holding an approval whose text says it is pending), by `position`. The
// last ones come from the copy the schema keeps of them beside the thread rows, the waiting ones
// through an index that holds only them, so the cost follows the threads.
// Streaming messages are not looked for: opening the store has cancelled them just before.
DbResult<std::unordered_map<std::string, Messages>> load_listed_messages(Connection& conn);

// The tables and indexes the open reads through in full: the thread rows and the index their count
// goes through, and the copy of the last messages with their tool calls, found by thread id.
inline constexpr std::array<const char*, 5> kReadInFullAtOpen = {
    "threads", "sqlite_autoindex_threads_1", "last_messages", "last_message_tools",
    "sqlite_autoindex_last_message_tools_1"};

// Creates, when missing, the indexes that hold only the messages an open or the thread list looks
// for: the replies left streaming, the check runs left running and the messages that wait on the
// person. All three are partial, so they cost nothing for the many finished messages. They are not
// part of the schema's migrations: a database without them reads the same, only slower.
DbStatus ensure_open_indexes(Connection& conn);

// The ids of the threads that have a message whose checks record still says it is running, each
// once, in no particular order: what the start-up repair needs, found through an index that holds
// only those messages, so the cost follows them and not the many finished ones. A checks column
// that is not valid JSON is not among them (the message reads back without a checks record).
DbResult<std::vector<std::string>> running_checks_threads(Connection& conn);

// Ends every streaming message as failed by the engine's end (threads::messages::kEndedMidReply),
// through the index of streaming replies.
DbStatus cancel_streaming(Connection& conn);

// Every project's sidebar folders, in one list ordered by `position`.
DbResult<std::vector<Folder>> load_folders(Connection& conn);

// Inserts or updates the thread's row (its messages are not written), then sets or deletes its four
// per-thread keys, in the order of `thread_state_keys`.
DbStatus save_thread_row(Connection& conn, const Thread& thread);
DbStatus save_thread_row(Statements& statements, const Thread& thread);

// Inserts or updates one message row at `position` (its index in the thread's list), and its tool
// calls beside it in `message_tool_calls`, one row each. Without `with_tools` the calls are left as stored: for a
// change that cannot have touched them, which then costs the same however many calls (and
// outputs) the message holds. The runs of text appended beside the row are in the text written,
// and the schema deletes them. Fails when the message id already belongs to another thread.
DbStatus save_message(Connection& conn, std::string_view thread_id, int64_t position, const Message& message);
DbStatus save_message(Statements& statements, std::string_view thread_id, int64_t position, const Message& message,
                      bool with_tools = true);

// Stores one tool call at `place` in a message's list, alone: what a tool event costs then does not
// grow with the calls (and outputs) the message holds. False (nothing stored) when the message's
// calls are not yet kept one row each (a message without stored calls, or one stored whole by an
// earlier build), or the thread has no row for it: the caller then writes the message whole.
DbResult<bool> save_tool_call(Statements& statements, std::string_view thread_id, std::string_view message_id,
                              size_t place, const ::quorbelin::threads::messages::ToolCall& call);

// Stores the part a tool call's start adds to a message (`threads::messages::add_tool_part` at
// `at`) beside its row, as `append_message_text` stores a run of text, and with the same effects.
DbResult<bool> append_tool_part(Statements& statements, std::string_view thread_id, std::string_view message_id,
                                std::string_view tool_id, uint64_t at);

// Stores a run of text appended to a message at `at` (as `threads::messages::append_text` appends
// it) beside its row, without rewriting the row: what a streaming reply's text costs then does not
// grow with the reply. Reading the message adds the stored runs in order; `save_message` takes them
// into the row and deletes them. False (nothing stored) when the thread has no row for the message.
DbResult<bool> append_message_text(Statements& statements, std::string_view thread_id, std::string_view message_id,
                                   std::string_view text, uint64_t at);

// Sets `key` to `value`, or deletes it when there is no value (a missing key is no error).
DbStatus save_state(Connection& conn, std::string_view key, const std::optional<std::string>& value);

// "compact-window:", "chat-background:", "favorite:" and "pinned:", each followed by the id.
std::array<std::string, 4> thread_state_keys(std::string_view thread_id);

// The "compact-window:" value: an optional "+" and one or more ASCII digits, within 64 bits.
std::optional<uint64_t> parse_compact_window(std::string_view text);

}  // namespace quorbelin::persistence::threads
