// How the readers touch another program's files, which are untrusted and may be changing under
// them: only regular files are opened (a link to one counts), so a FIFO, socket or device named
// like a session file is never read; line files are read a buffer at a time, never whole, and a
// line too long to be a record is passed over without being held; whole files are read only up to
// a size. Every line about what was skipped goes to the imports log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/result.h"

namespace quorbelin::import::files {

// One line of the imports log, at info level.
void note(std::string text);

// While one lives, the notes of its thread are kept in `lines` instead of written, so files read
// side by side can have their lines written afterwards in the order a single reader would have.
class HeldNotes {
 public:
  explicit HeldNotes(std::vector<std::string>& lines);
  ~HeldNotes();
  HeldNotes(const HeldNotes&) = delete;
  HeldNotes& operator=(const HeldNotes&) = delete;

 private:
  std::vector<std::string>* outer_;
};

// HOME, else USERPROFILE; none when neither is set.
std::optional<std::filesystem::path> home_folder();

// Whether the path names a regular file, links followed.
bool is_regular(const std::filesystem::path& path);

// The longest line a line reader hands out: longer ones are passed over.
inline constexpr size_t kLineLimit = size_t{64} << 20;

// The lines of one regular file, each without its "\n" (and a "\r" before it).
class LineFile {
 public:
  // Opens the file for reading; the operating system's error text, or "not a regular file".
  static Result<LineFile> open(const std::filesystem::path& path);
  LineFile(LineFile&& other) noexcept;
  LineFile& operator=(LineFile&&) = delete;
  ~LineFile();

  enum class Step : uint8_t { Line, End, Failed };
  // The next line into `line`. A line longer than kLineLimit is skipped and counted in `skipped`;
  // a last line without a line break (a program still writing) is handed out as it stands.
  // Failed: a read error, whose text `error` gives; what came before it stays good.
  Step next(std::string& line);
  // The same without a copy: `line` points into the file's buffer and holds until the next call.
  Step next(std::string_view& line);
  const std::string& error() const { return error_; }
  uint64_t skipped() const { return skipped_; }

 private:
  explicit LineFile(int fd);
  bool fill();
  // Reads on to just past the next line break, keeping what follows it; false at the end.
  bool skip_past_break();

  int fd_ = -1;
  // buffer_[begin_, end_) is read and not yet handed out; capacity_ bytes are allocated.
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string error_;
  uint64_t skipped_ = 0;
};

// The whole of a regular file of at most `limit` bytes; the error text otherwise ("not a regular
// file", "larger than {} bytes", the operating system's text).
Result<std::string> read_small(const std::filesystem::path& path, uint64_t limit);

// The member `key` of a JSON object another program wrote, or nullptr when the value is no
// object or has no such member (json::member reads a missing member as null; a reader here must
// tell the two apart).
inline const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// The error text of a file that is not UTF-8, as every reader words it.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace quorbelin::import::files
