// Feeds arbitrary text, as the first line on the OpenCode bridge's standard input, to the strict
// request reader. Nothing may crash, and an accepted request writes back to a line that reads as
// the same request.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "provider/opencode/protocol.h"

using namespace quorbelin;
namespace bridge = provider::opencode::bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = bridge::read_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  std::string line = bridge::write_request(*request);
  auto again = bridge::read_request(line);
  if (!again) {
    std::fprintf(stderr, "written request not readable: %s\n%s\n", again.error().c_str(), line.c_str());
    std::abort();
  }
  if (bridge::write_request(*again) != line) {
    std::fprintf(stderr, "request changed on its way back: %s\n", line.c_str());
    std::abort();
  }
  if (line.find('\n') != std::string::npos) std::abort();
  return 0;
}
