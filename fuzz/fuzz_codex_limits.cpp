// Feeds arbitrary bytes, as a Codex session file, to the backward scan for its last rate-limit
// report. The first byte picks a small chunk size, so that lines cross chunk boundaries in every
// way: the scan must find the same line as one read of the whole file, and the record made of it
// must hold only percentages a ring can draw.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/json.h"
#include "fault.h"
#include "usage/fetch/codex.h"

using namespace quorbelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint64_t chunk = data[0] % 64 + 1;
  std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
  auto read = [&](uint64_t offset, size_t length, std::string& into) {
    into.assign(file.substr(offset, length));
    return true;
  };
  auto small = usage::codex::latest_limits(file.size(), read, chunk);
  auto whole = usage::codex::latest_limits(file.size(), read, file.size() + 1);
  if (small.has_value() != whole.has_value() || (small && json::write(*small) != json::write(*whole)))
    fault("chunked scan differs from a whole read", small ? json::write(*small) : "none");
  if (!small) return 0;
  auto record = usage::codex::from_report(usage::types::base_record(provider::types::AgentKind::Codex), *small,
                                          1'800'000'000'000);
  if (record.windows.size() > 2) fault("more than two windows", json::write(*small));
  for (const auto& window : record.windows)
    if (!std::isfinite(window.used_percent)) fault("a percentage that is no number", window.label);
  return 0;
}
