// What the helper processes share of their two pipes with the application: the lines of standard
// input, read through one buffer (so that lines that came in the same write as the first, and
// already sit in the buffer when it has been taken out, are still read), and event lines written
// whole to standard output from any thread.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quorbelin::system::lines {

// Lines of a descriptor, read 8192 bytes at a time.
class Reader {
 public:
  explicit Reader(int fd = STDIN_FILENO) : fd_(fd) {}

  // The next line with its "\n" (none at the end of input); nullopt once the input has ended
  // before any byte of a line, on a read error, or for a line longer than any the application
  // writes.
  std::optional<std::string> next();

 private:
  bool fill();

  int fd_;
  std::string buffer_;
  size_t pos_ = 0;
};

// `value` as one compact line with its members in ascending byte order of their names, written to
// standard output whole under the process's one output lock; a failed write is ignored.
void emit(const Json& value);

// The line {"delta":…,"type":…} that `emit` writes for such an object, written without building
// it: a long reply streams its text as thousands of these.
void emit_delta(std::string_view type, std::string_view delta);

}  // namespace quorbelin::system::lines
