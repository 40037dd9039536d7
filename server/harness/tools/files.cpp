#include "harness/tools/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"
#include "harness/tools/describe.h"
#include "system/fs.h"
#include "system/os_error.h"

namespace quorbelin::harness::tools::files {
namespace stdfs = std::filesystem;

namespace {

constexpr size_t kSniff = 8192;         // a NUL within these first bytes makes a file binary
constexpr size_t kLineChars = 2000;     // characters shown of one line
constexpr size_t kBudget = 39'900;      // bytes of one reply, just under the cap applied after it
constexpr size_t kEditMax = 64u << 20;  // the largest file edited in memory
constexpr size_t kListed = 500;         // entries listed of one folder
// Raw bytes kept of a shown line: a character takes at most four bytes (an invalid sequence
// decodes to one U+FFFD per at most three), so these always hold its first 2,000 characters,
// plus one for a carriage return before the line feed.
constexpr size_t kLineBytes = kLineChars * 4 + 1;

// Error texts name the full path; its bytes are made valid UTF-8 so the text can travel as JSON.
std::string named(const stdfs::path& path) {
  return utf8::make_valid(path.native());
}

std::unexpected<std::string> os_fail(const stdfs::path& path, int error) {
  return fail(fmt::format("{}: {}", named(path), system::os_error_text(error)));
}

std::unexpected<std::string> not_regular(const stdfs::path& path) {
  return fail(fmt::format("{} is not a regular file", named(path)));
}

// Closes the descriptor however the reader leaves.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a regular file for reading. Paths come from the model and may name anything, so a FIFO,
// a device such as /dev/zero or a socket is refused before it is opened (reading one would block
// the agent for ever or grow without end), and the descriptor is opened without blocking and
// checked again, in case the path was swapped in between. A folder fails as the read would.
Result<int> open_regular(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_fail(path, errno);
  if (S_ISDIR(st.st_mode)) return os_fail(path, EISDIR);
  if (!S_ISREG(st.st_mode)) return not_regular(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_fail(path, errno);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_regular(path);
  }
  return fd;
}

// Up to `size` bytes into `buf`, fewer only at the end of the file; -1 with errno on failure.
ssize_t read_some(int fd, char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Lines counted at each line feed, a last one without a feed counting too.
size_t count_lines(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) +
         (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// Formats the lines of a file as they stream past: only the lines shown are kept, the rest are
// counted, so a file of any size is read in constant memory.
class Numbered {
 public:
  Numbered(uint64_t offset, uint64_t limit)
      : offset_(offset == 0 ? 1 : offset), limit_(limit), last_(offset_ - 1) {}

  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      size_t feed = chunk.find('\n');
      std::string_view part = chunk.substr(0, feed);
      if (wanted(lines_ + 1) && line_.size() < kLineBytes)
        line_.append(part.substr(0, kLineBytes - line_.size()));
      line_bytes_ += part.size();
      if (feed == std::string_view::npos) return;
      finish(true);
      chunk.remove_prefix(feed + 1);
    }
  }

  std::string end() && {
    if (line_bytes_ > 0) finish(false);
    if (last_ < lines_) out_ += fmt::format("\n({} lines in all; read on with offset {})", lines_, last_ + 1);
    return std::move(out_);
  }

 private:
  bool wanted(uint64_t number) const { return !stopped_ && number >= offset_ && number - offset_ < limit_; }

  void finish(bool had_feed) {
    ++lines_;
    if (wanted(lines_)) {
      std::string_view kept = line_;
      if (had_feed && line_bytes_ == kept.size() && kept.ends_with('\r')) kept.remove_suffix(1);
      std::string text = utf8::make_valid(kept);
      std::string piece = fmt::format("{:>6}\t{}\n", lines_, unicode::first_chars(text, kLineChars));
      if (!out_.empty() && out_.size() + piece.size() > kBudget) {
        stopped_ = true;
      } else {
        out_ += piece;
        last_ = lines_;
      }
    }
    line_.clear();
    line_bytes_ = 0;
  }

  uint64_t offset_, limit_;
  uint64_t last_;       // the number of the last line shown
  uint64_t lines_ = 0;  // lines ended so far
  bool stopped_ = false;
  std::string line_;       // the kept bytes of the line being read, when it is shown
  size_t line_bytes_ = 0;  // all its bytes so far
  std::string out_;
};

}  // namespace

Result<std::string> read_file(const stdfs::path& path, uint64_t offset, uint64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return fail(fmt::format("{} is a directory; use list_dir", named(path)));
  Fd file{TRY(open_regular(path))};
  std::vector<char> buf(1 << 16);
  ssize_t n = read_some(file.fd, buf.data(), kSniff);
  if (n < 0) return os_fail(path, errno);
  std::string_view head(buf.data(), static_cast<size_t>(n));
  if (head.empty()) return std::string("(empty file)");
  if (head.find('\0') != std::string_view::npos) return fail(fmt::format("{} is a binary file", named(path)));
  Numbered lines(offset, limit);
  lines.feed(head);
  while ((n = read_some(file.fd, buf.data(), buf.size())) > 0)
    lines.feed({buf.data(), static_cast<size_t>(n)});
  if (n < 0) return os_fail(path, errno);
  return std::move(lines).end();
}

Result<std::string> write_file(const stdfs::path& path, std::string_view content, const stdfs::path& root) {
  stdfs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    stdfs::create_directories(parent, ec);
    if (ec) return os_fail(parent, ec.value());
  }
  struct stat st {};
  bool existed = ::stat(path.c_str(), &st) == 0;
  if (auto written = system::fs::write_replacing(path, content); !written)
    return fail(fmt::format("{}: {}", named(path), written.error()));
  return fmt::format("{} {} ({} lines)", existed ? "Wrote" : "Created", describe::shown(path, root),
                     count_lines(content));
}

Result<std::string> edit_file(const stdfs::path& path, std::string_view old_string,
                              std::string_view new_string, bool replace_all, const stdfs::path& root) {
  if (old_string == new_string) return fail("old_string and new_string are the same");
  // The whole file is edited in memory; past this size a shell tool does the job without
  // putting the agent's process at risk.
  auto too_large = [&] {
    return fail(fmt::format("{} is larger than 64 MB; change it with bash", named(path)));
  };
  Fd file{TRY(open_regular(path))};
  struct stat st {};
  if (::fstat(file.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > kEditMax) return too_large();
  // Read in pieces up to one byte past the limit, in case the file grew since it was measured.
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  std::vector<char> buf(1 << 16);
  ssize_t n = 0;
  while (text.size() <= kEditMax &&
         (n = read_some(file.fd, buf.data(), std::min(buf.size(), kEditMax + 1 - text.size()))) > 0)
    text.append(buf.data(), static_cast<size_t>(n));
  if (n < 0) return os_fail(path, errno);
  if (text.size() > kEditMax) return too_large();
  if (!utf8::is_valid(text)) return fail(fmt::format("{}: the file is not valid UTF-8 text", named(path)));
  std::string name = describe::shown(path, root);
  auto write = [&](std::string_view content) -> Status {
    if (auto written = system::fs::write_replacing(path, content); !written)
      return fail(fmt::format("{}: {}", named(path), written.error()));
    return {};
  };

  if (old_string.empty()) {
    if (!text.empty()) return fail("old_string is empty, but the file is not; give the text to replace");
    TRY(write(new_string));
    return fmt::format("Edited {}", name);
  }

  std::string old_text(old_string), new_text(new_string);
  // A model writes line feeds; a file from Windows holds CRLF. When the text is not found as
  // given, its line feeds are read as the file's.
  if (old_text.find('\r') == std::string::npos && text.find("\r\n") != std::string::npos &&
      text.find(old_text) == std::string::npos) {
    auto crlf = [](const std::string& s) {
      std::string out;
      for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
      }
      return out;
    };
    old_text = crlf(old_text);
    new_text = crlf(new_text);
  }

  std::vector<size_t> places;
  for (size_t at = text.find(old_text); at != std::string::npos;
       at = text.find(old_text, at + old_text.size()))
    places.push_back(at);
  if (places.empty())
    return fail(
        fmt::format("old_string was not found in {}. Read the file again and match it exactly", name));
  if (places.size() > 1 && !replace_all)
    return fail(fmt::format(
        "old_string appears {} times in {}; add surrounding lines to make it unique, or set replace_all",
        places.size(), name));

  std::string edited;
  edited.reserve(text.size() + places.size() * new_text.size());
  size_t from = 0;
  for (size_t at : places) {
    edited.append(text, from, at - from);
    edited += new_text;
    from = at + old_text.size();
  }
  edited.append(text, from);
  TRY(write(edited));
  if (places.size() > 1) return fmt::format("Edited {} ({} places)", name, places.size());
  return fmt::format("Edited {}", name);
}

Result<std::string> list_dir(const stdfs::path& path, const stdfs::path& root) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return os_fail(path, errno);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    names.push_back(utf8::make_valid(raw) + (folder ? "/" : ""));
  }
  ::closedir(dir);
  // std::string compares as unsigned bytes: upper case before lower, "a." before "a/".
  std::sort(names.begin(), names.end());
  size_t total = names.size();
  if (names.size() > kListed) names.resize(kListed);
  std::string out = fmt::format("{}:\n{}", describe::shown(path, root), fmt::join(names, "\n"));
  if (total > kListed) out += fmt::format("\n({} entries in all)", total);
  return out;
}

}  // namespace quorbelin::harness::tools::files
