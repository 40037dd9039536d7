#include "persistence/migrations/migrations.h"

namespace quorbelin::persistence::migrations {

const std::array<Migration, 25> MIGRATIONS{{
    {1, "initial_schema", R"sql(
CREATE TABLE settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  json TEXT NOT NULL
);
CREATE TABLE projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  position INTEGER NOT NULL
);
CREATE TABLE threads (
  id TEXT PRIMARY KEY,
  project_id TEXT,
  title TEXT NOT NULL,
  agent TEXT NOT NULL,
  model TEXT,
  session_id TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX threads_session ON threads (agent, session_id);
CREATE TABLE messages (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES threads (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  role TEXT NOT NULL,
  text TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  status TEXT NOT NULL,
  tools TEXT NOT NULL,
  plan TEXT NOT NULL,
  files TEXT NOT NULL,
  error TEXT
);
CREATE INDEX messages_thread ON messages (thread_id, position);
)sql"},
    {2, "access_mode_and_approvals", R"sql(
ALTER TABLE threads ADD COLUMN access_mode TEXT NOT NULL DEFAULT 'full-access';
ALTER TABLE messages ADD COLUMN approvals TEXT NOT NULL DEFAULT '[]';
)sql"},
    {3, "message_attachments", "ALTER TABLE messages ADD COLUMN attachments TEXT NOT NULL DEFAULT '[]';"},
    {4, "message_steer", "ALTER TABLE messages ADD COLUMN steer INTEGER NOT NULL DEFAULT 0;"},
    {5, "thread_goal", "ALTER TABLE threads ADD COLUMN goal TEXT;"},
    // The newest thread sorts first until the person drags one.
    {6, "thread_position", R"sql(
ALTER TABLE threads ADD COLUMN position INTEGER NOT NULL DEFAULT 0;
UPDATE threads SET position = -created_at;
)sql"},
    {7, "folders", R"sql(
CREATE TABLE folders (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  name TEXT NOT NULL,
  position INTEGER NOT NULL
);
ALTER TABLE threads ADD COLUMN folder_id TEXT;
)sql"},
    {8, "app_state", R"sql(
CREATE TABLE app_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql"},
    {9, "thread_effort", "ALTER TABLE threads ADD COLUMN effort TEXT;"},
    {10, "message_finished_at", "ALTER TABLE messages ADD COLUMN finished_at INTEGER;"},
    {11, "message_usage", "ALTER TABLE messages ADD COLUMN usage TEXT;"},
    {12, "message_queued", "ALTER TABLE messages ADD COLUMN queued INTEGER NOT NULL DEFAULT 0;"},
    {13, "thread_archived_at", "ALTER TABLE threads ADD COLUMN archived_at INTEGER;"},
    // Goal threads were once titled with the command that started them.
    {14, "goal_thread_titles", "UPDATE threads SET title = TRIM(SUBSTR(title, 7)) WHERE title GLOB '/goal *';"},
    {15, "parts_cut_off_parent_plan_mode", R"sql(
ALTER TABLE messages ADD COLUMN parts TEXT NOT NULL DEFAULT '[]';
ALTER TABLE messages ADD COLUMN cut_off INTEGER NOT NULL DEFAULT 0;
ALTER TABLE threads ADD COLUMN parent TEXT;
ALTER TABLE threads ADD COLUMN plan_mode INTEGER NOT NULL DEFAULT 0;
)sql"},
    {16, "slash_commands", "ALTER TABLE threads ADD COLUMN slash_commands TEXT NOT NULL DEFAULT '[]';"},
    {17, "imported_threads", R"sql(
ALTER TABLE threads ADD COLUMN imported_from TEXT;
ALTER TABLE threads ADD COLUMN context_pending INTEGER NOT NULL DEFAULT 0;
)sql"},
    {18, "message_refusal", "ALTER TABLE messages ADD COLUMN refusal TEXT;"},
    {19, "message_turn", "ALTER TABLE messages ADD COLUMN turn TEXT;"},
    {20, "thread_role", R"sql(
ALTER TABLE threads ADD COLUMN role TEXT;
ALTER TABLE threads ADD COLUMN role_pending INTEGER NOT NULL DEFAULT 0;
)sql"},
    // Some builds created the scheduled-task tables outside the migrations.
    {21, "scheduled_tasks", R"sql(
CREATE TABLE IF NOT EXISTS scheduled_tasks (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  prompt TEXT NOT NULL,
  schedule TEXT NOT NULL,
  project_id TEXT,
  agent TEXT NOT NULL,
  model TEXT,
  access_mode TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  last_run_at INTEGER,
  next_run_at INTEGER,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS scheduled_tasks_next_run ON scheduled_tasks (enabled, next_run_at);
)sql"},
    {22, "scheduled_task_runs", R"sql(
CREATE TABLE IF NOT EXISTS scheduled_task_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  thread_id TEXT,
  outcome TEXT NOT NULL,
  detail TEXT
);
CREATE INDEX IF NOT EXISTS scheduled_task_runs_by_task ON scheduled_task_runs (task_id, started_at DESC);
)sql"},
    {23, "message_checks", "ALTER TABLE messages ADD COLUMN checks TEXT;"},
    // A reply's tool calls (with their outputs, its largest values) live beside its row, so that
    // the frequent writes of its text do not rewrite them. Rows written before keep their calls in
    // `messages.tools`, which is read as long as a message has no row here.
    {24, "message_tools", R"sql(
CREATE TABLE message_tools (
  message_id TEXT PRIMARY KEY REFERENCES messages (id) ON DELETE CASCADE,
  tools TEXT NOT NULL
);
)sql"},
    // The runs of a streaming reply's text, appended as they come instead of rewriting the reply's
    // row (and its text, held twice there) for every run. Reading a message adds those still here,
    // in the order they were stored; a write of the row's text has taken them in, so the trigger
    // deletes them then, whoever writes the row.
    {25, "message_appends", R"sql(
CREATE TABLE message_appends (
  message_id TEXT NOT NULL REFERENCES messages (id) ON DELETE CASCADE,
  text TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX message_appends_message ON message_appends (message_id);
CREATE TRIGGER message_appends_taken_in AFTER UPDATE OF text ON messages
BEGIN
  DELETE FROM message_appends WHERE message_id = new.id;
END;
)sql"},
}};

}  // namespace quorbelin::persistence::migrations
