// Feeds arbitrary text, as the first line on the built-in agent's bridge input, to the turn
// request reader. Nothing may crash; a refusal says where the line went wrong and never quotes it
// (the line carries the API key); an accepted request writes back to a line that reads as the same
// request.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/record.h"
#include "fault.h"
#include "harness/agent/turn.h"

using namespace quorbelin;
namespace turn = harness::agent::turn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = turn::read_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) {
    if (request.error().find('"') != std::string::npos) fault("a refusal quotes the line", request.error());
    if (request.error().find(" at line ") == std::string::npos)
      fault("a refusal without its place", request.error());
    return 0;
  }
  std::string line = json::to_text(*request);
  auto again = turn::read_request(line);
  if (!again) fault("written request not readable", again.error());
  if (json::to_text(*again) != line) fault("request changed on its way back", line);
  return 0;
}
