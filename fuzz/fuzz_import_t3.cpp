// Builds a T3 Code state database whose columns hold the fuzzer's values (text, numbers, blobs or
// NULL), and reads it. Nothing may crash; every session is resumed by Codex or Claude Code.
#include "import/sources/t3.h"
#include "import_database.h"
#include "import_home.h"

namespace {

// The columns have no declared type, so SQLite applies no conversion and a bound text, number,
// blob or NULL reaches the reader in the storage class it was bound with.
constexpr const char* kSchema =
    "CREATE TABLE projection_projects (project_id, workspace_root);"
    "CREATE TABLE orchestration_v2_projection_threads (thread_id, project_id, title, default_provider, created_at,"
    " payload_json, deleted_at, archived_at);"
    "CREATE TABLE orchestration_v2_projection_provider_threads (thread_id, provider, payload_json, updated_at);"
    "CREATE TABLE orchestration_v2_projection_messages (thread_id, role, payload_json, streaming, created_at);";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  import_fuzz::Values values{{reinterpret_cast<const char*>(data), size}};
  auto path = import_fuzz::home() / "statev2.sqlite";
  // Thread ids come out as 't0' or 't1', so rows of the three thread tables can meet: a
  // five-character text gives 5 % 2 = 1, thus 't1'. A NULL makes the whole id NULL, and falls to
  // the ELSE branch of either CASE. Both deleted_at and archived_at stay NULL, so no thread is
  // marked as deleted or archived.
  import_fuzz::build(
      path, kSchema,
      {"INSERT INTO projection_projects VALUES ('p', ?)",
       "INSERT INTO orchestration_v2_projection_threads VALUES ('t' || (length(?) % 2), 'p', ?,"
       " CASE length(?) % 3 WHEN 0 THEN 'codex' WHEN 1 THEN 'claudeAgent' ELSE 'other' END, ?, ?, NULL, NULL)",
       "INSERT INTO orchestration_v2_projection_provider_threads VALUES ('t' || (length(?) % 2),"
       " CASE length(?) % 2 WHEN 0 THEN 'codex' ELSE 'claudeAgent' END, ?, ?)",
       "INSERT INTO orchestration_v2_projection_messages VALUES ('t' || (length(?) % 2), ?, ?, length(?) % 2, ?)"},
      values, 2);
  auto sessions = quorbelin::import::t3::sessions_in(path);
  import_fuzz::check(sessions);
  using quorbelin::import::sessions::AgentKind;
  // Threads may name 'other' as their default provider, yet no session may surface with a third
  // agent.
  for (const auto& s : sessions)
    if ((s.agent != AgentKind::Codex && s.agent != AgentKind::Claude) || s.needs_transcript) fault("session", s.id);
  return 0;
}
