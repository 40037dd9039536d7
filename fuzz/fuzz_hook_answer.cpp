// Feeds arbitrary exits and output to the reading of a plug-in hook's answer. The input is the
// exit on its first line ("0", "1", "2", … or "signal"), then the standard output up to a line
// "--", then the standard error. Nothing may crash; a refusal is non-empty UTF-8, only exit codes 0
// and 2 refuse, and exit code 2 always does, with its trimmed standard error.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "base/utf8.h"
#include "fault.h"
#include "plugins/agent_hooks.h"

using namespace quorbelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t line_end = text.find('\n');
  std::string_view exit = text.substr(0, line_end);
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
  std::optional<int> code;
  if (exit != "signal") code = std::atoi(std::string(exit).c_str());
  size_t split = rest.find("\n--\n");
  std::string_view out = rest.substr(0, split);
  std::string_view err = split == std::string_view::npos ? std::string_view() : rest.substr(split + 4);

  auto refusal = plugins::agent_hooks::answer(plugins::agent_hooks::HookEvent::PreToolUse, code, out, err);
  if (refusal) {
    if (refusal->empty()) fault("empty refusal", out);
    if (!utf8::is_valid(*refusal)) fault("refusal is not UTF-8", *refusal);
    if (code != 0 && code != 2) fault("refused on another exit", exit);
  }
  if (code == 2) {
    if (!refusal) fault("exit code 2 let the call go on", err);
    std::string_view trimmed = utf8::is_valid(err) ? unicode::trim(err) : std::string_view();
    if (!trimmed.empty() && *refusal != trimmed) fault("exit code 2 refused with another text", *refusal);
  }
  return 0;
}
