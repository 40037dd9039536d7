// Private log files: an append-only file behind an 8 KiB buffer, folders created owner-only, and
// the size-limited, rotating files of the debug logs and the application log.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorbelin::logging::detail {

// Creates `folder` and its missing parents with mode 0700; false when it does not exist afterwards.
bool make_private_dirs(const std::filesystem::path& folder);

// The whole content of a file, or the errno of the failed open or read.
std::expected<std::string, int> read_bytes(const std::filesystem::path& path);

// An append-only file (created with mode 0600) behind an 8,192-byte buffer.
class OutFile {
 public:
  OutFile() = default;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  OutFile(OutFile&& other) noexcept;
  OutFile& operator=(OutFile&& other) noexcept;
  ~OutFile() { close(); }

  bool open_append(const std::filesystem::path& path);
  bool is_open() const { return fd_ >= 0; }
  // The file's length on disk, or 0 when it cannot be read.
  uint64_t disk_size() const;
  // Buffers `line` and a line end; false when the line could not be written.
  bool write_line(std::string_view line);
  bool flush();
  void close();

 private:
  int fd_ = -1;
  std::string buffer_;
};

// One file of a debug log: it rotates into five generations once it has passed its limit.
class LogFile {
 public:
  static constexpr uint64_t kLimit = 5'242'880;
  static constexpr int kKeep = 5;

  LogFile(std::filesystem::path path, uint64_t limit = kLimit) : path_(std::move(path)), limit_(limit) {}

  // Appends one line, first (re)opening the file and rotating it when it has grown past the limit.
  // Failures lose the line and nothing else; the next line tries again.
  void append(std::string_view line);
  void flush() { writer_.flush(); }

  // Generation n of a file: "agents.log" gives "agents.<n>.log".
  static std::filesystem::path generation(const std::filesystem::path& path, int n);

 private:
  void rotate();
  std::filesystem::path path_;
  OutFile writer_;
  uint64_t size_ = 0;
  uint64_t limit_;
};

}  // namespace quorbelin::logging::detail
