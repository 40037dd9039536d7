#include "usage/fetch/codex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/json_members.h"
#include "base/utf8.h"
#include "provider/codex/config.h"
#include "system/time.h"

namespace quorbelin::usage::codex {

namespace {

constexpr size_t kMostFiles = 30;
constexpr std::string_view kKey = "\"rate_limits\"";

// Whether a piece of a session file is a rate-limit line; its value when it is.
std::optional<Json> report_in(std::string_view piece) {
  if (piece.find(kKey) == std::string_view::npos || !utf8::is_valid(piece)) return std::nullopt;
  auto value = json::parse(piece);
  if (!value) return std::nullopt;
  const Json& limits = json::member(json::member(*value, "payload"), "rate_limits");
  if (!json::member(limits, "primary").is_object()) return std::nullopt;
  const std::string* timestamp = json::text_at(*value, "timestamp");
  if (!timestamp || !system::time::parse_rfc3339_ms(*timestamp)) return std::nullopt;
  return std::move(*value);
}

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

std::optional<Json> latest_limits(uint64_t size, const std::function<bool(uint64_t, size_t, std::string&)>& read,
                                  uint64_t chunk) {
  uint64_t end = size;
  std::string carry;
  std::string buffer;
  while (true) {
    uint64_t start = end > chunk ? end - chunk : 0;
    buffer.clear();
    if (!read(start, static_cast<size_t>(end - start), buffer)) return std::nullopt;
    buffer += carry;
    std::string_view rest = buffer;
    // Most of a long session is messages: a buffer without the key anywhere holds no report, and
    // only its first piece is carried on.
    if (!memmem(buffer.data(), buffer.size(), kKey.data(), kKey.size())) {
      if (start == 0) return std::nullopt;
      carry.assign(rest.substr(0, rest.find('\n')));
      end = start;
      continue;
    }
    // The pieces from the last one back; the first piece of a chunk that does not begin the file
    // may be the tail of a line begun in an earlier chunk, and waits for it.
    while (true) {
      const void* found = memrchr(rest.data(), '\n', rest.size());
      if (!found) break;
      size_t newline = static_cast<const char*>(found) - rest.data();
      if (auto report = report_in(rest.substr(newline + 1))) return report;
      rest = rest.substr(0, newline);
    }
    if (start == 0) return report_in(rest);
    carry.assign(rest);
    end = start;
  }
}

std::optional<Json> latest_limits(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<Json> found;
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    found = latest_limits(static_cast<uint64_t>(info.st_size), [fd](uint64_t offset, size_t length, std::string& into) {
      // The bytes go straight into the buffer, which is not cleared first: a report-less file is
      // read whole, and clearing would touch every byte once more.
      bool complete = true;
      into.resize_and_overwrite(length, [&](char* data, size_t) {
        size_t done = 0;
        while (done < length) {
          ssize_t n = ::pread(fd, data + done, length - done, static_cast<off_t>(offset + done));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            complete = false;
            break;
          }
          done += static_cast<size_t>(n);
        }
        return done;
      });
      return complete;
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
