// Feeds arbitrary bytes to the Antigravity reader as its project list, a project's root marker and
// one chat file, in the single-JSON layout (first byte even) or as JSON Lines (the parts between
// NUL bytes). Nothing may crash; every session is Antigravity's.
#include "import/sources/antigravity.h"
#include "import_home.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto parts = import_fuzz::split({reinterpret_cast<const char*>(data) + 1, size - 1}, 3);
  std::filesystem::remove_all(import_fuzz::home() / ".gemini");
  import_fuzz::put(".gemini/projects.json", parts[0]);
  import_fuzz::put(".gemini/tmp/proj/.project_root", parts[1]);
  import_fuzz::put(data[0] & 1 ? ".gemini/tmp/proj/chats/c.jsonl" : ".gemini/tmp/proj/chats/c.json", parts[2]);
  auto sessions = quorbelin::import::antigravity::sessions();
  import_fuzz::check(sessions);
  for (const auto& s : sessions)
    if (s.agent != quorbelin::import::sessions::AgentKind::Antigravity) fault("agent", s.id);
  return 0;
}
