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
#include <vector>

#include "persistence/database.h"
#include "projects/types.h"
#include "threads/types.h"

namespace quorbelin::persistence::threads {

using Thread = ::quorbelin::threads::types::Thread;
using Message = ::quorbelin::threads::messages::Message;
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

// Every project's sidebar folders, in one list ordered by `position`.
DbResult<std::vector<Folder>> load_folders(Connection& conn);

// Inserts or updates the thread's row (its messages are not written), then sets or deletes its four
// per-thread keys, in the order of `thread_state_keys`.
DbStatus save_thread_row(Connection& conn, const Thread& thread);

// Inserts or updates one message row at `position` (its index in the thread's list). Fails when the
// message id already belongs to another thread.
DbStatus save_message(Connection& conn, std::string_view thread_id, int64_t position, const Message& message);

// Sets `key` to `value`, or deletes it when there is no value (a missing key is no error).
DbStatus save_state(Connection& conn, std::string_view key, const std::optional<std::string>& value);

// "compact-window:", "chat-background:", "favorite:" and "pinned:", each followed by the id.
std::array<std::string, 4> thread_state_keys(std::string_view thread_id);

// The "compact-window:" value: an optional "+" and one or more ASCII digits, within 64 bits.
std::optional<uint64_t> parse_compact_window(std::string_view text);

}  // namespace quorbelin::persistence::threads
