#include "logging/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "system/fs.h"

namespace quorbelin::logging::detail {

namespace fs = std::filesystem;

namespace {
constexpr size_t kBufferSize = 8192;
}

bool make_private_dirs(const fs::path& folder) {
  fs::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<std::string, int> read_bytes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

OutFile::OutFile(OutFile&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
  other.fd_ = -1;
}

OutFile& OutFile::operator=(OutFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    buffer_ = std::move(other.buffer_);
    other.fd_ = -1;
  }
  return *this;
}

bool OutFile::open_append(const fs::path& path) {
  close();
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  return fd_ >= 0;
}

uint64_t OutFile::disk_size() const {
  struct stat st;
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool OutFile::write_line(std::string_view line) {
  if (fd_ < 0) return false;
  if (buffer_.size() + line.size() + 1 > kBufferSize && !flush()) return false;
  if (line.size() + 1 > kBufferSize) {
    buffer_.assign(line);
    buffer_.push_back('\n');
    return flush();
  }
  buffer_.append(line);
  buffer_.push_back('\n');
  return true;
}

bool OutFile::flush() {
  if (fd_ < 0 || buffer_.empty()) return fd_ >= 0;
  bool ok = quorbelin::system::fs::write_all(fd_, buffer_);
  buffer_.clear();  // what could not be written is lost, never written twice
  return ok;
}

void OutFile::close() {
  if (fd_ < 0) return;
  flush();
  ::close(fd_);
  fd_ = -1;
}

fs::path LogFile::generation(const fs::path& path, int n) {
  fs::path stem = path.extension() == ".log" ? path.parent_path() / path.stem() : path;
  return fs::path(stem.string() + "." + std::to_string(n) + ".log");
}

void LogFile::rotate() {
  std::remove(generation(path_, kKeep).c_str());
  for (int n = kKeep - 1; n >= 1; --n)
    std::rename(generation(path_, n).c_str(), generation(path_, n + 1).c_str());
  std::rename(path_.c_str(), generation(path_, 1).c_str());
}

void LogFile::append(std::string_view line) {
  if (!writer_.is_open() || size_ > limit_) {
    writer_.close();
    make_private_dirs(path_.parent_path());
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > limit_) rotate();
    if (!writer_.open_append(path_)) return;
    size_ = writer_.disk_size();
  }
  if (writer_.write_line(line)) size_ += line.size() + 1;
}

}  // namespace quorbelin::logging::detail
