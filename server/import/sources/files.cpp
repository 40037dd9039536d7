#include "import/sources/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "logging/debug_log.h"
#include "system/os_error.h"

namespace quorbelin::import::files {

namespace {

// What read_small reads at a time.
constexpr size_t kChunk = 64 * 1024;

// What a line file reads at a time. Its buffer is kept for the next file the thread opens, as a
// scan opens thousands of files in a row; a buffer grown for a long line is let go instead.
constexpr size_t kBuffer = 1024 * 1024;

std::unique_ptr<char[]>& spare_buffer() {
  thread_local std::unique_ptr<char[]> spare;
  return spare;
}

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

// Where this thread's notes go while a HeldNotes lives.
thread_local std::vector<std::string>* held_notes = nullptr;

}  // namespace

HeldNotes::HeldNotes(std::vector<std::string>& lines) : outer_(held_notes) { held_notes = &lines; }
HeldNotes::~HeldNotes() { held_notes = outer_; }

void note(std::string text) {
  if (held_notes) {
    held_notes->push_back(std::move(text));
    return;
  }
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

LineFile::LineFile(int fd) : fd_(fd), capacity_(kBuffer) {
  buffer_ = std::move(spare_buffer());
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kBuffer);
}

LineFile::LineFile(LineFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      capacity_(std::exchange(other.capacity_, 0)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)),
      eof_(other.eof_),
      error_(std::move(other.error_)),
      skipped_(other.skipped_) {}

LineFile::~LineFile() {
  if (fd_ >= 0) ::close(fd_);
  if (buffer_ && capacity_ == kBuffer && !spare_buffer()) spare_buffer() = std::move(buffer_);
}

bool LineFile::fill() {
  if (eof_) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == capacity_) {
    // A line longer than the buffer: room for more of it, up to just past the limit.
    size_t grown = std::min(capacity_ * 2, kLineLimit + kBuffer);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    std::memcpy(bigger.get(), buffer_.get(), end_);
    buffer_ = std::move(bigger);
    capacity_ = grown;
  }
  ssize_t n;
  do n = ::read(fd_, buffer_.get() + end_, capacity_ - end_);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    error_ = system::last_os_error();
    eof_ = true;
    return false;
  }
  end_ += static_cast<size_t>(n);
  if (n == 0) eof_ = true;
  return n > 0;
}

LineFile::Step LineFile::next(std::string& line) {
  std::string_view view;
  Step step = next(view);
  if (step == Step::Line) line.assign(view);
  return step;
}

LineFile::Step LineFile::next(std::string_view& line) {
  size_t searched = 0;  // bytes of the current line already searched for its break
  while (true) {
    size_t held = end_ - begin_;
    const char* from = buffer_.get() + begin_;
    if (const void* hit = std::memchr(from + searched, '\n', held - searched)) {
      size_t len = static_cast<size_t>(static_cast<const char*>(hit) - from);
      begin_ += len + 1;
      if (len > kLineLimit) {
        ++skipped_;
        searched = 0;
        continue;
      }
      if (len > 0 && from[len - 1] == '\r') --len;
      line = std::string_view(from, len);
      return Step::Line;
    }
    if (held > kLineLimit) {
      // Too long to be a record: drop what is held and everything up to the next line break.
      ++skipped_;
      begin_ = end_ = 0;
      if (!skip_past_break()) return error_.empty() ? Step::End : Step::Failed;
      searched = 0;
      continue;
    }
    searched = held;
    if (!fill()) {
      if (!error_.empty()) return Step::Failed;
      held = end_ - begin_;
      if (held == 0) return Step::End;
      line = std::string_view(buffer_.get() + begin_, held);
      begin_ = end_;
      return Step::Line;
    }
  }
}

bool LineFile::skip_past_break() {
  while (true) {
    ssize_t n = ::read(fd_, buffer_.get(), capacity_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error_ = system::last_os_error();
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    if (const void* nl = std::memchr(buffer_.get(), '\n', static_cast<size_t>(n))) {
      begin_ = static_cast<size_t>(static_cast<const char*>(nl) - buffer_.get()) + 1;
      end_ = static_cast<size_t>(n);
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
