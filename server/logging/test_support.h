// Helpers shared by the logging tests: a temporary folder, reading what the writers wrote, and a
// sink that captures what the facade logs.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/core/log.h"

namespace quorbelin::logging::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorbelin-logging-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// "e" opens it closed on exec: a script written here is never held open for writing by a process
// another thread starts meanwhile, which would make running it fail with "Text file busy".
inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  if (std::fclose(f) != 0 || !written) throw std::runtime_error("cannot write " + path.string());
}

struct Captured {
  LogLevel level;
  std::string target;
  std::string text;
  bool operator==(const Captured&) const = default;
};

// A facade sink that keeps every record it is given.
class Capture : public LogSink {
 public:
  void write(LogLevel level, std::string_view target, std::string_view text) override {
    std::lock_guard lock(mutex);
    records.push_back({level, std::string(target), std::string(text)});
  }
  std::vector<Captured> taken() {
    std::lock_guard lock(mutex);
    return records;
  }
  std::mutex mutex;
  std::vector<Captured> records;
};

}  // namespace quorbelin::logging::testing
