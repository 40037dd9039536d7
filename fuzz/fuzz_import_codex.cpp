// Feeds arbitrary bytes to the Codex reader as its thread-name index and one rollout file (the
// parts between the first NUL byte). Nothing may crash; a session keeps its header's id.
#include "import/sources/codex.h"
#include "import_home.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = import_fuzz::split({reinterpret_cast<const char*>(data), size}, 2);
  std::filesystem::remove_all(import_fuzz::home() / ".codex");
  import_fuzz::put(".codex/session_index.jsonl", parts[0]);
  import_fuzz::put(".codex/sessions/2025/01/01/rollout-a.jsonl", parts[1]);
  auto sessions = quorbelin::import::codex::sessions();
  import_fuzz::check(sessions);
  if (sessions.size() > 1) fault("more sessions than rollouts", std::to_string(sessions.size()));
  return 0;
}
