// What the engine does with chat backgrounds beyond their JSON form: a thread's own background
// kept in the store, and pictures imported into the application's backgrounds folder.
//
// The engine's `Server::set_thread_background` and `Server::import_background_image` are the two
// operations below with the engine's store and its "backgrounds" folder. Neither logs; error texts go
// to the interface unchanged.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backgrounds/types.h"
#include "base/result.h"

namespace quorbelin::backgrounds {

// ---- a thread's own background --------------------------------------------------------------

// What setting a thread's background needs of the store.
class ThreadBackgroundStore {
 public:
  virtual ~ThreadBackgroundStore() = default;
  // Under the store's lock: applies `change` to a copy of the background of the thread with this id,
  // writes the thread with its state keys in one transaction and then replaces the cached thread.
  // Succeeds without writing anything when no thread has the id; on a database failure nothing
  // changes and the result is "Database error: " and the database's message.
  virtual Status update_background(std::string_view thread_id,
                                   const std::function<void(std::optional<ChatBackground>&)>& change) = 0;
};

// Sets the thread's background, or clears it when `background` is none. Emits no event and leaves
// picture files alone.
Status set_thread_background(ThreadBackgroundStore& store, std::string_view thread_id,
                             std::optional<ChatBackground> background);

// The application-state key under which a thread's background is stored.
std::string state_key(std::string_view thread_id);

// The stored value of a thread's background: its compact JSON text, or none when the thread has no
// background of its own (the key is then deleted). {"kind":"none"} is a value like any other.
std::optional<std::string> stored_value(const std::optional<ChatBackground>& background);

// A stored value read back; text that is not a background gives none, silently.
std::optional<ChatBackground> read_stored_value(std::string_view text);

// ---- imported pictures ----------------------------------------------------------------------

// Copies the picture at `source` into `folder` (created with its parents when missing) as a fresh
// version 4 UUID name with the source's lower-cased extension, and returns the copy's path (bytes
// that are not UTF-8 replaced). Only the name is tested: png, jpg, jpeg, webp or gif, in any case.
// A copy that fails part way is removed. The source is left as it is.
//   "<source> is not a PNG, JPEG, WebP or GIF picture"
//   the system's error text when the folder cannot be created
//   "couldn't copy <source>: <the system's error text>"
Result<std::string> import_background_image(const std::filesystem::path& folder, std::string_view source);

}  // namespace quorbelin::backgrounds
