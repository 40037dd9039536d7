// Feeds arbitrary bytes, as a Codex session file, to the backward scan for its last rate-limit
// report. The first byte picks a small chunk size, so that lines and the key cross chunk
// boundaries in every way: the scan must find the same line as testing every line of the file
// from the last to the first, and the record made of it must hold only percentages a ring can draw.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/json.h"
#include "fault.h"
#include "usage/fetch/codex.h"

using namespace quorbelin;

namespace {

std::optional<Json> last_report(std::string_view file) {
  while (true) {
    size_t newline = file.rfind('\n');
    std::string_view line = newline == std::string_view::npos ? file : file.substr(newline + 1);
    if (auto report = usage::codex::report_line(line)) return report;
    if (newline == std::string_view::npos) return std::nullopt;
    file = file.substr(0, newline);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint64_t chunk = data[0] % 64 + 1;
  std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
  auto read = [&](uint64_t offset, std::span<char> into) {
    if (offset > file.size() || into.size() > file.size() - offset) fault("read past the end", file);
    std::memcpy(into.data(), file.data() + offset, into.size());
    return true;
  };
  auto found = usage::codex::latest_limits(file.size(), read, chunk);
  auto expected = last_report(file);
  if (found.has_value() != expected.has_value() || (found && json::write(*found) != json::write(*expected)))
    fault("chunked scan differs from testing each line", found ? json::write(*found) : "none");
  if (!found) return 0;
  auto record = usage::codex::from_report(usage::types::base_record(provider::types::AgentKind::Codex), *found,
                                          1'800'000'000'000);
  if (record.windows.size() > 2) fault("more than two windows", json::write(*found));
  for (const auto& window : record.windows)
    if (!std::isfinite(window.used_percent)) fault("a percentage that is no number", window.label);
  return 0;
}
