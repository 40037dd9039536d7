// Files that may hold private data, JSON files with a default, and lexical path handling.
//
//   TRY(fs::write_private(dirs.config / "providers.json", text));   // whole or not at all, 0600
//   auto cfg = fs::read_json_or_default<ProviderConfig>(path);      // damaged file set aside as .bad
//   auto p = fs::resolve(project_root, " src/../lib/a.rs ");       // "/p/lib/a.rs", no disk access
//
// `write_private` is the one writer of private files in the engine: it creates missing folders
// 0700, writes to a fresh temporary file beside the target (created exclusively, mode 0600, so a
// stale temporary file or a link planted there is never written through), fsyncs it, renames it over
// the target and fsyncs the folder. Readers see the old file or the new one, never a part.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/codec.h"
#include "base/result.h"

namespace quorbelin::system::fs {

// Writes `bytes` to `path` atomically with mode 0600. Fails with "No config folder" for a path
// without a parent (empty, or the root), otherwise with the failing step's operating-system text.
// After a failure the target is unchanged and no temporary file is left behind.
Status write_private(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` as the whole content of a person's file the same way (a fresh temporary file
// beside it, synced, renamed over it), so a write failing half-way leaves the old content. A path
// that is a symbolic link is written at the link's target and stays a link. An existing file keeps
// its permission bits (one this process may not write is refused); a new one gets what the process's
// umask leaves of 0666. The folder must exist. Fails with the failing step's operating-system text.
Status write_replacing(const std::filesystem::path& path, std::string_view bytes);

// Creates `dir` and its missing ancestors with mode 0700; folders that exist are left as they are.
Status create_private_dirs(const std::filesystem::path& dir);

// Copies `from` to `to` through a temporary file in `to`'s folder (mode 0600), fsyncs it and
// renames it into place, so a failed copy never leaves a partial `to`.
Status copy_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// Where `move_file` left a file: `arrived` tells whether `to` holds it, which is also the case
// after a copy whose source could not be removed (`status` then holds that failure).
struct Moved {
  Status status;
  bool arrived = false;
};

// Renames `from` to `to`, creating `to`'s folder; across file systems (or whenever the rename is
// refused) copies with `copy_durably` and removes the source.
Moved move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// A person's or an agent's path text made absolute against `root`: white space trimmed, a leading
// "~/" taken from HOME (else USERPROFILE), a relative path joined onto `root`, then "." dropped and
// ".." folded lexically (never above "/"). Symbolic links are not consulted; nothing confines the
// result to `root`.
std::filesystem::path resolve(const std::filesystem::path& root, std::string_view text);

// The components of a path as they compare: repeated and trailing separators ignored, "." dropped
// except at the start of a relative path, the root written "/".
std::vector<std::string> components(const std::filesystem::path& path);

// Component-wise equality: "a//b/" is the same path as "a/b".
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The last component when it is a plain name (not "/", "." or ".."); nullopt otherwise.
std::optional<std::string> file_name(const std::filesystem::path& path);

// Writes all of `bytes` to the descriptor `fd`, retrying short writes and interruptions; false on
// any other failure, with errno telling which.
bool write_all(int fd, std::string_view bytes);
// write_all for a socket (or any descriptor): a peer that is gone fails the write instead of
// raising SIGPIPE.
bool send_all(int fd, std::string_view bytes);

// The whole file; nullopt when it does not exist; the operating system's error text when it exists
// but cannot be read (a folder, no permission, an I/O error), so that a caller about to replace it
// can refuse to.
Result<std::optional<std::string>> read_existing(const std::filesystem::path& path);

// Keeps `text`, what a file held that did not read as it should (`error` says why), beside it as
// "<name>.bad" and logs the warning. Whether the copy was written: a caller about to write over the
// file must not when it was not.
Status set_aside(const std::filesystem::path& path, std::string_view text, std::string_view error);

namespace detail {
// The whole file as text; nullopt when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_utf8(const std::filesystem::path& path);
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// Reads a JSON file into a record and never fails: an unreadable or missing file gives `T{}`
// silently; a file that does not parse as `T` is copied to "<name>.bad", a warning is logged
// ("{path} is not valid JSON ({error}); a copy was kept beside it as .bad") and `T{}` is given.
// For std::optional<R> the file is read as R and the default is nullopt.
template <class T>
T read_json_or_default(const std::filesystem::path& path) {
  auto text = detail::read_utf8(path);
  if (!text) return T{};
  if constexpr (detail::is_optional<T>::value) {
    auto parsed = json::from_text<typename T::value_type>(*text);
    if (parsed) return T(std::move(*parsed));
    (void)set_aside(path, *text, parsed.error());
  } else {
    auto parsed = json::from_text<T>(*text);
    if (parsed) return std::move(*parsed);
    (void)set_aside(path, *text, parsed.error());
  }
  return T{};
}

}  // namespace quorbelin::system::fs
