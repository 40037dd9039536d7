// Feeds arbitrary text to the readers of plan-usage answers: Anthropic's usage and profile
// answers, Claude Code's credentials, the Antigravity CLI's output (standard output and standard
// error split at the first NUL) and a 429's "retry-after". Nothing may crash, and what they make
// stays in range: windows in the fixed order, Antigravity shares between 0 and 100, a wait of at
// most 300 seconds unless the header said a number.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fault.h"
#include "usage/fetch/antigravity.h"
#include "usage/fetch/claude.h"

using namespace quorbelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto value = json::parse(text);
      if (!value) return 0;
      auto windows = usage::claude::windows(*value);
      if (windows.size() > 4) fault("more windows than the table", text);
      usage::claude::plan_from_profile(*value);
      usage::claude::plan_of(*value);  // as Claude Code's credentials
      auto live = usage::claude::windows_from_event(*value);
      if (live.size() > 4) fault("more live windows than the table", text);
      break;
    }
    case 1: {
      auto got = usage::antigravity::from_answer(usage::types::base_record(provider::types::AgentKind::Antigravity),
                                                 text.substr(0, text.find('\0')),
                                                 text.find('\0') == text.npos ? "" : text.substr(text.find('\0') + 1), 0);
      if (got)
        for (const auto& window : got->windows)
          if (!(window.used_percent >= 0 && window.used_percent <= 100)) fault("share out of range", window.label);
      break;
    }
    case 2: {
      auto wait = usage::claude::retry_wait(std::string(text));
      bool digits = !text.empty() && text.find_first_not_of(" \t+0123456789") == text.npos;
      if (!digits && wait.count() != 300) fault("a wait from a header that is no number", text);
      break;
    }
  }
  return 0;
}
