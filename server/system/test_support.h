// Helpers shared by the host layer's tests: temporary folders, scripts, captured log lines.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace quorbelin::system::testing {

// A fresh folder under TMPDIR (or /tmp), removed with everything in it when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view text);
std::string read_file(const std::filesystem::path& path);
// Writes an executable /bin/sh script with `body` after the "#!/bin/sh" line.
void write_script(const std::filesystem::path& path, std::string_view body);
// The permission bits of a file.
unsigned mode_of(const std::filesystem::path& path);

struct LogLine {
  logging::LogLevel level;
  std::string target;
  std::string message;
  bool operator==(const LogLine&) const = default;
};
// Routes the host layer's log lines into memory from now on.
void capture_logs();
std::vector<LogLine> captured_logs();

// Puts `dir` first on this process's PATH.
void prepend_path(const std::filesystem::path& dir);

}  // namespace quorbelin::system::testing
