#include "logging/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "base/record.h"
#include "base/utf8.h"
#include "logging/files.h"
#include "system/os_error.h"

template <>
struct quorbelin::json::RecordInfo<quorbelin::logging::files::LogChunk> {
  using C = quorbelin::logging::files::LogChunk;
  static constexpr std::string_view name = "LogChunk";
  static constexpr auto fields = std::make_tuple(required("text", &C::text), required("offset", &C::offset),
                                                 required("reset", &C::reset), field("file", &C::file));
};
QUORBELIN_RECORD_DEF(quorbelin::logging::files::LogChunk);

namespace quorbelin::logging::files {

namespace fs = std::filesystem;

namespace {

// The files of one folder into `out`; false when the folder or one of its entries cannot be read.
bool collect(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  std::vector<std::pair<fs::path, fs::file_type>> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    fs::file_type type = it->symlink_status(ec).type();
    if (ec) return false;
    entries.emplace_back(it->path(), type);
  }
  if (ec) return false;
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first.filename().native() < b.first.filename().native(); });
  std::vector<fs::path> mine;
  for (auto& [path, type] : entries) {
    if (type == fs::file_type::regular) {
      mine.push_back(std::move(path));
    } else if (type == fs::file_type::directory) {
      std::vector<fs::path> below;
      if (collect(path, below)) std::move(below.begin(), below.end(), std::back_inserter(mine));
    }
  }
  std::move(mine.begin(), mine.end(), std::back_inserter(out));
  return true;
}

// A channel names a file inside the launch folder: a relative path of plain names only. A "." in
// the middle is dropped by the split, as is a repeated "/"; a leading "./" is refused.
bool plain_relative(std::string_view channel) {
  if (channel.starts_with('/') || channel.find('\0') != std::string_view::npos) return false;
  if (channel == "." || channel.starts_with("./")) return false;
  size_t start = 0;
  while (start <= channel.size()) {
    size_t end = channel.find('/', start);
    if (end == std::string_view::npos) end = channel.size();
    if (channel.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string identity(const struct stat& st) {
  return fmt::format("{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

}  // namespace

std::vector<fs::path> files_under(const fs::path& folder) {
  std::vector<fs::path> out;
  collect(folder, out);
  return out;
}

bool is_generation(std::string_view name) {
  while (name.ends_with(".log")) name.remove_suffix(4);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  uint32_t value;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
  return error == std::errc() && end == name.data() + name.size();
}

std::vector<std::string> channels() {
  const fs::path* launch = session();
  if (!launch) return {};
  std::vector<std::string> out;
  for (const fs::path& path : files_under(*launch)) {
    std::string name = utf8::make_valid(path.lexically_relative(*launch).generic_string());
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.ends_with(".log") && !name.starts_with("chat-") && !is_generation(name)) out.push_back(std::move(name));
  }
  return out;
}

Result<LogChunk> read(std::string_view channel, uint64_t offset, std::string_view file) {
  const fs::path* launch = session();
  if (!launch) return fail("There are no logs yet");
  if (!plain_relative(channel)) return fail(fmt::format("Not a log: {}", channel));

  fs::path path = *launch / fs::path(channel);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Could not open {}: {}", channel, system::last_os_error()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(system::last_os_error());

  std::string id = identity(st);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // A file that is not the one the viewer read before, or shorter than where it stopped, was
  // rotated or rewritten: it is read as new.
  bool rotated = offset > size || (offset != 0 && !file.empty() && file != id);
  uint64_t start = offset;
  bool cut = false;
  if (rotated || offset == 0) {
    cut = size > kPage;
    // One byte before the page, so that a line starting exactly at the page's first byte (the
    // byte before it a line end) is seen to be whole.
    start = cut ? size - kPage - 1 : 0;
  }

  std::string bytes(size - start, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system::last_os_error());
    if (n == 0) break;  // the file shrank since it was measured
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);

  std::string_view text = bytes;
  if (cut) {
    // Only the lines that start inside the page are whole.
    size_t first = text.find('\n');
    text.remove_prefix(first == std::string_view::npos ? text.size() : first + 1);
  }
  size_t skipped = bytes.size() - text.size();
  // A line still being written is left for the next read.
  size_t last = text.rfind('\n');
  text = last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);

  return LogChunk{utf8::make_valid(text), start + skipped + text.size(), rotated || cut, std::move(id)};
}

}  // namespace quorbelin::logging::files
