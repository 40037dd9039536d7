// Feeds arbitrary bytes to the skim of one JSON line, in the shape the Claude Code reader uses,
// and to json::parse: the skim must refuse exactly the lines the full reader refuses, tell a line
// that is not UTF-8, and keep the same values.
#include "fault.h"
#include "import/sources/skim_check.h"

namespace {
using namespace quorbelin::import::skim;
constexpr Member kBlockMembers[] = {{"type"}, {"text"}};
constexpr Shape kBlock{kBlockMembers};
constexpr Member kMessageMembers[] = {{"content", &kBlock}};
constexpr Shape kMessage{kMessageMembers};
constexpr Member kLineMembers[] = {{"type"}, {"aiTitle"}, {"isMeta"}, {"sessionId"}, {"message", &kMessage}};
constexpr Shape kLine{kLineMembers};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto expected = check::expected(line, kLine);
  auto actual = check::actual(line, kLine);
  if (actual.first != expected.first) fault("skim verdict differs", line);
  if (actual.second != expected.second) fault("skim value differs", actual.second + " vs " + expected.second);
  return 0;
}
