// Feeds arbitrary bytes, as a streamed reply's body, to the server-sent-event line reader: once
// whole and once cut into pieces at places the input's first byte chooses. Nothing may crash; the
// lines are the same however the bytes were cut; no line holds a line feed; a data line's payload
// has no white space at its ends.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "fault.h"
#include "system/sse.h"

using namespace quorbelin;

namespace {

std::vector<std::string> read(std::string_view bytes, size_t cut) {
  system::sse::Lines lines;
  std::vector<std::string> out;
  auto keep = [&](std::string_view line) {
    out.emplace_back(line);
    return true;
  };
  if (cut == 0) {
    lines.feed(bytes, keep);
  } else {
    for (size_t at = 0; at < bytes.size(); at += cut) lines.feed(bytes.substr(at, cut), keep);
  }
  lines.finish(keep);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t cut = 1 + data[0] % 7;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto whole = read(bytes, 0);
  if (read(bytes, cut) != whole) fault("the lines depend on how the bytes were cut", bytes);
  for (const auto& line : whole) {
    if (line.find('\n') != std::string::npos) fault("a line holds a line feed", line);
    if (auto payload = system::sse::data(line)) {
      if (!line.starts_with("data:")) fault("a payload from a line that is not a data line", line);
      if (unicode::trim(*payload) != *payload) fault("a payload with white space at its ends", line);
    }
  }
  return 0;
}
