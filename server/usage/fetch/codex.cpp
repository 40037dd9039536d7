#include "usage/fetch/codex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/json_members.h"
#include "base/utf8.h"
#include "provider/codex/config.h"
#include "system/time.h"

namespace quorbelin::usage::codex {

namespace {

constexpr size_t kMostFiles = 30;
constexpr std::string_view kKey = "\"rate_limits\"";

std::optional<uint64_t> whole(const Json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<uint64_t>();
}

std::optional<UsageWindow> window(const Json& object, uint64_t timestamp_ms, uint64_t now_ms) {
  const Json& used = json::member(object, "used_percent");
  auto minutes = whole(json::member(object, "window_minutes"));
  if (!used.is_number() || !minutes) return std::nullopt;
  UsageWindow w{window_label(*minutes), used.get<double>(), std::nullopt};
  std::optional<uint64_t> reset;
  if (auto at = whole(json::member(object, "resets_at")))
    reset = *at * 1000;
  else if (auto in = whole(json::member(object, "resets_in_seconds")))
    reset = timestamp_ms + *in * 1000;
  if (!reset) return w;
  if (*reset > now_ms)
    w.resets_at = reset;
  else
    w.used_percent = 0;  // the window started afresh since the report
  return w;
}

}  // namespace

std::optional<Json> report_line(std::string_view line) {
  if (line.find(kKey) == std::string_view::npos || !utf8::is_valid(line)) return std::nullopt;
  auto value = json::parse(line);
  if (!value) return std::nullopt;
  const Json& limits = json::member(json::member(*value, "payload"), "rate_limits");
  if (!json::member(limits, "primary").is_object()) return std::nullopt;
  const std::string* timestamp = json::text_at(*value, "timestamp");
  if (!timestamp || !system::time::parse_rfc3339_ms(*timestamp)) return std::nullopt;
  return std::move(*value);
}

namespace {

// Where the last whole occurrence of the quoted key lies in `text`, or npos. It looks for the key's
// underscore, by far its rarest byte in a session file, with memrchr, and compares around each one.
size_t last_key(std::string_view text) {
  constexpr size_t kAt = 5;  // the underscore's place in the quoted key
  constexpr size_t kAfter = kKey.size() - kAt;
  static_assert(kKey[kAt] == '_');
  if (text.size() < kKey.size()) return std::string_view::npos;
  const char* base = text.data();
  size_t high = text.size() - kAfter + 1;
  while (high > kAt) {
    const void* found = memrchr(base + kAt, '_', high - kAt);
    if (!found) break;
    size_t at = static_cast<const char*>(found) - base;
    if (memcmp(base + at - kAt, kKey.data(), kKey.size()) == 0) return at - kAt;
    high = at;
  }
  return std::string_view::npos;
}

size_t last_newline(std::string_view text) {
  const void* found = memrchr(text.data(), '\n', text.size());
  return found ? static_cast<const char*>(found) - text.data() : std::string_view::npos;
}

}  // namespace

// Only a line holding the quoted key can be a report, so the scan never splits a chunk into lines:
// it looks for the last key, takes the line around it, and tests that line alone. A line that began
// in an earlier chunk is read again whole once its start is found, so no bytes are ever carried
// from chunk to chunk but the few that let a key straddling two chunks be seen.
std::optional<Json> latest_limits(uint64_t size, const ReadAt& read, uint64_t chunk) {
  chunk = std::max<uint64_t>(chunk, 1);
  constexpr size_t kOverlap = kKey.size() - 1;
  const size_t most = static_cast<size_t>(std::min(chunk, size));
  auto buffer = std::make_unique_for_overwrite<char[]>(most + kOverlap);
  // The line that runs on past the bytes already read: where it ends, whether its part already
  // read holds the key, and its first bytes (to find a key that begins in the next chunk read).
  uint64_t open_end = size;
  bool open_has_key = false;
  char head[kOverlap];
  size_t head_size = 0;
  std::string again;  // a line that began in an earlier chunk, read once more

  uint64_t end = size;
  while (true) {
    const uint64_t start = end > chunk ? end - chunk : 0;
    const size_t length = static_cast<size_t>(end - start);
    if (!read(start, {buffer.get(), length})) return std::nullopt;
    memcpy(buffer.get() + length, head, head_size);
    const std::string_view view(buffer.get(), length + head_size);

    // The line [from, to) of the file, tested; from the buffer when it lies in it.
    auto test = [&](size_t from, uint64_t to) -> std::optional<std::optional<Json>> {
      const size_t bytes = static_cast<size_t>(to - start) - from;
      if (to <= start + view.size()) return report_line(view.substr(from, bytes));
      // The operation returns the size itself: libstdc++ 12 hands it the capacity.
      again.resize_and_overwrite(bytes, [bytes](char*, size_t) { return bytes; });
      if (!read(start + from, again)) return std::nullopt;
      return report_line(again);
    };

    // view[0, limit) is still to be looked at; the line ending at `limit` ends in the file at
    // `line_end`, and `has_key` says whether its part from `limit` on holds the key.
    size_t limit = view.size();
    uint64_t line_end = open_end;
    bool has_key = open_has_key;
    // Where in the file the line holding the key found at `key` ends.
    auto end_of = [&](size_t key) {
      if (has_key) return line_end;
      size_t next = view.substr(key, limit - key).find('\n');
      return next == std::string_view::npos ? line_end : start + key + next;
    };
    while (true) {
      size_t key = has_key ? limit : last_key(view.substr(0, limit));
      if (key == std::string_view::npos) {
        if (start == 0) return std::nullopt;
        // No report here; what precedes the first newline belongs to the line that runs on.
        size_t first = view.substr(0, limit).find('\n');
        if (first != std::string_view::npos) line_end = start + first;
        open_end = line_end;
        open_has_key = false;
        head_size = std::min({kOverlap, first, limit});
        memcpy(head, view.data(), head_size);
        break;
      }
      size_t newline = last_newline(view.substr(0, key));
      if (newline == std::string_view::npos && start != 0) {
        // The line holding the key began in an earlier chunk.
        open_end = end_of(key);
        open_has_key = true;
        head_size = 0;
        break;
      }
      size_t from = newline == std::string_view::npos ? 0 : newline + 1;
      auto tested = test(from, end_of(key));
      if (!tested) return std::nullopt;
      if (*tested) return std::move(*tested);
      if (from == 0) return std::nullopt;
      limit = newline;
      line_end = start + newline;
      has_key = false;
    }
    end = start;
  }
}

std::optional<Json> latest_limits(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<Json> found;
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    found = latest_limits(static_cast<uint64_t>(info.st_size), [fd](uint64_t offset, std::span<char> into) {
      size_t done = 0;
      while (done < into.size()) {
        ssize_t n = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
      }
      return true;
    });
  }
  ::close(fd);
  return found;
}

ProviderUsage from_report(ProviderUsage base, const Json& line, uint64_t now_ms) {
  const Json& limits = json::member(json::member(line, "payload"), "rate_limits");
  uint64_t timestamp = system::time::parse_rfc3339_ms(json::text_or(line, "timestamp")).value_or(0);
  base.plan = json::optional_text(limits, "plan_type");
  for (const char* key : {"primary", "secondary"}) {
    const Json& object = json::member(limits, key);
    if (!object.is_object()) continue;
    if (auto w = window(object, timestamp, now_ms)) base.windows.push_back(std::move(*w));
  }
  base.updated_at = timestamp;
  return base;
}

Fetched usage(ProviderUsage base) {
  auto home = provider::codex::config::home();
  if (!home) return std::unexpected(UsageFailure{"Codex home not found"});
  auto files = provider::codex::config::rollout_files(*home / "sessions");
  std::ranges::stable_sort(files, std::greater<>(), &provider::codex::config::Rollout::first);
  if (files.size() > kMostFiles) files.resize(kMostFiles);
  for (const auto& [changed, path] : files)
    if (auto line = latest_limits(path)) return from_report(std::move(base), *line, clock::wall_ms());
  return std::unexpected(UsageFailure{"No usage reported yet — send a Codex message first"});
}

}  // namespace quorbelin::usage::codex
