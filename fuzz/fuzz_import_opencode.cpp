// Builds an OpenCode database of both table generations whose columns hold the fuzzer's values
// (text, numbers, blobs or NULL), and reads it. Nothing may crash; every session carries the
// default agent and a transcript.
#include "import/sources/opencode.h"
#include "import_database.h"
#include "import_home.h"

namespace {

constexpr const char* kSchema =
    "CREATE TABLE session (id, title, directory, time_created, parent_id, time_archived);"
    "CREATE TABLE session_v2 (id, title, directory, time_created, parent_id, time_archived);"
    "CREATE TABLE message (id, session_id, data, time_created);"
    "CREATE TABLE part (id, message_id, data, time_created);"
    "CREATE TABLE session_message (session_id, seq, type, data, time_created);";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  import_fuzz::Values values{{reinterpret_cast<const char*>(data), size}};
  auto path = import_fuzz::home() / "opencode.db";
  // Ids drawn from a few texts, so that rows of one table find those of another.
  import_fuzz::build(path, kSchema,
                     {"INSERT INTO session VALUES ('s' || (length(?) % 2), ?, ?, ?, ?, NULL)",
                      "INSERT INTO session_v2 VALUES ('s' || (length(?) % 3), ?, ?, ?, ?, NULL)",
                      "INSERT INTO session_message VALUES ('s' || (length(?) % 3), ?, ?, ?, ?)",
                      "INSERT INTO message VALUES ('m' || (length(?) % 2), 's' || (length(?) % 2), ?, ?)",
                      "INSERT INTO part VALUES (?, 'm' || (length(?) % 2), ?, ?)"},
                     values, 2);
  auto sessions =
      quorbelin::import::opencode::sessions_in(path, quorbelin::import::sessions::AgentKind::OpenCode);
  import_fuzz::check(sessions);
  for (const auto& s : sessions)
    if (s.agent != quorbelin::import::sessions::AgentKind::OpenCode || !s.needs_transcript) fault("session", s.id);
  return 0;
}
