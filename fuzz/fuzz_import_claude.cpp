// Feeds arbitrary bytes to the Claude Code conversation reader as one conversation file, in a
// project folder or (first byte odd) in a sub-agents folder. Nothing may crash, and a sub-agent
// run is marked as one.
#include "import/sources/claude.h"
#include "import_home.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool subagent = data[0] & 1;
  std::filesystem::remove_all(import_fuzz::home() / ".claude");
  import_fuzz::put(subagent ? ".claude/projects/p/s/subagents/run.jsonl" : ".claude/projects/p/s.jsonl", bytes);
  auto sessions = quorbelin::import::claude::sessions();
  import_fuzz::check(sessions);
  for (const auto& s : sessions)
    if (s.subagent != subagent) fault("sub-agent mark", s.id);
  return 0;
}
