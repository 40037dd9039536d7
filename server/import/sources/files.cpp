#include "import/sources/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "logging/debug_log.h"
#include "system/os_error.h"

namespace quorbelin::import::files {

namespace {

constexpr size_t kChunk = 64 * 1024;
// Read at a time while passing over a line too long to keep.
constexpr size_t kSkipChunk = 1024 * 1024;

// A descriptor of a regular file, opened without waiting (a FIFO opened for reading would wait
// for a writer) and checked after opening, so a file swapped for something else between a look
// and the open is still refused.
Result<int> open_regular(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(system::last_os_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  return fd;
}

}  // namespace

void note(std::string text) {
  using namespace logging;
  debug_log::IMPORT_LOG.send(LogLevel::Info, "", {}, Body{Body::Kind::Text, std::move(text)});
}

std::optional<std::filesystem::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return std::nullopt;
  return std::filesystem::path(home);
}

bool is_regular(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<LineFile> LineFile::open(const std::filesystem::path& path) {
  int fd = TRY(open_regular(path));
  return LineFile(fd);
}

LineFile::LineFile(LineFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      pos_(other.pos_),
      eof_(other.eof_),
      error_(std::move(other.error_)),
      skipped_(other.skipped_) {}

LineFile::~LineFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineFile::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buffer_.size();
  buffer_.resize(old + kChunk);
  ssize_t n;
  do n = ::read(fd_, buffer_.data() + old, kChunk);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    error_ = system::last_os_error();
    buffer_.resize(old);
    eof_ = true;
    return false;
  }
  buffer_.resize(old + static_cast<size_t>(n));
  if (n == 0) eof_ = true;
  return n > 0;
}

LineFile::Step LineFile::next(std::string& line) {
  size_t searched = 0;  // bytes of the current line already searched for its break
  while (true) {
    size_t held = buffer_.size() - pos_;
    const char* from = buffer_.data() + pos_;
    if (const void* hit = std::memchr(from + searched, '\n', held - searched)) {
      size_t len = static_cast<size_t>(static_cast<const char*>(hit) - from);
      pos_ += len + 1;
      if (len > kLineLimit) {
        ++skipped_;
        searched = 0;
        continue;
      }
      if (len > 0 && from[len - 1] == '\r') --len;
      line.assign(from, len);
      return Step::Line;
    }
    if (held > kLineLimit) {
      // Too long to be a record: drop what is held and everything up to the next line break.
      ++skipped_;
      buffer_.clear();
      pos_ = 0;
      if (!skip_past_break()) return error_.empty() ? Step::End : Step::Failed;
      searched = 0;
      continue;
    }
    searched = held;
    if (!fill()) {
      if (!error_.empty()) return Step::Failed;
      held = buffer_.size() - pos_;
      if (held == 0) return Step::End;
      line.assign(buffer_.data() + pos_, held);
      pos_ = buffer_.size();
      return Step::Line;
    }
  }
}

bool LineFile::skip_past_break() {
  std::string chunk(kSkipChunk, '\0');
  while (true) {
    ssize_t n = ::read(fd_, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = system::last_os_error();
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    if (const void* nl = std::memchr(chunk.data(), '\n', static_cast<size_t>(n))) {
      size_t after = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data()) + 1;
      buffer_.assign(chunk.data() + after, static_cast<size_t>(n) - after);
      return true;
    }
  }
}

Result<std::string> read_small(const std::filesystem::path& path, uint64_t limit) {
  int fd = TRY(open_regular(path));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system::last_os_error());
  if (static_cast<uint64_t>(st.st_size) > limit) return fail(fmt::format("larger than {} bytes", limit));
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char chunk[kChunk];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system::last_os_error());
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > limit) return fail(fmt::format("larger than {} bytes", limit));
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace quorbelin::import::files
