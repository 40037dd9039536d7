// Helpers shared by the logging tests: a temporary folder, reading what the writers wrote and what
// an export archived, and a sink that captures what the facade logs.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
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

// One entry of an archive as libzip reads it back. The MS-DOS time and date stay unread (0xffff):
// libzip gives them only converted to local time.
struct ZipEntry {
  std::string name;
  std::string content;
  int method = -1;
  uint8_t opsys = 0xff;
  uint32_t attributes = 0xffffffff;
  uint16_t dos_time = 0xffff;
  uint16_t dos_date = 0xffff;
};

// The entries of the archive at `path` in order, checked for consistency; none when libzip cannot
// open it.
inline std::optional<std::vector<ZipEntry>> unzip(const std::filesystem::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) return std::nullopt;
  std::vector<ZipEntry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    ZipEntry e;
    e.name = zip_get_name(archive, i, 0);
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    e.method = st.comp_method;
    zip_file_get_external_attributes(archive, i, 0, &e.opsys, &e.attributes);
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    char buf[65536];
    for (zip_int64_t n; file && (n = zip_fread(file, buf, sizeof buf)) > 0;) e.content.append(buf, static_cast<size_t>(n));
    if (file) zip_fclose(file);
    entries.push_back(std::move(e));
  }
  zip_close(archive);
  return entries;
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
