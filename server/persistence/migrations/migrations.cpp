#include "persistence/migrations/migrations.h"

namespace quorbelin::persistence::migrations {

const std::array<Migration, 27> MIGRATIONS{{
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
    // Every thread's last message, kept beside the thread rows so that opening reads them in one pass
    // over a small table instead of one look-up per thread scattered over the whole file. The
    // triggers keep it equal to the messages whoever writes them; its tool calls (a reply's largest
    // values) have a table of their own, written only when the calls or the last message change.
    // Of equal positions the newest row is the last, as a read by position ends with it.
    {26, "last_messages", R"sql(
CREATE TABLE last_messages (
  thread_id PRIMARY KEY, id, position, role, text, created_at, status, plan, files, error, approvals, attachments, steer, finished_at, usage, queued, parts, cut_off, refusal, turn, checks
);
CREATE INDEX last_messages_id ON last_messages (id);
CREATE TABLE last_message_tools (thread_id PRIMARY KEY, tools);
INSERT INTO last_messages (thread_id, id, position, role, text, created_at, status, plan, files, error, approvals, attachments, steer, finished_at, usage, queued, parts, cut_off, refusal, turn, checks)
  SELECT m.thread_id, m.id, m.position, m.role, m.text, m.created_at, m.status, m.plan, m.files, m.error, m.approvals, m.attachments, m.steer, m.finished_at, m.usage, m.queued, m.parts, m.cut_off, m.refusal, m.turn, m.checks FROM messages m
  WHERE m.rowid IN (SELECT (SELECT rowid FROM messages WHERE thread_id = t.id ORDER BY position DESC, rowid DESC LIMIT 1)
                    FROM threads t);
INSERT INTO last_message_tools (thread_id, tools)
  SELECT l.thread_id, COALESCE((SELECT tools FROM message_tools WHERE message_id = l.id), m.tools)
  FROM last_messages l JOIN messages m ON m.id = l.id;
CREATE TRIGGER last_message_inserted AFTER INSERT ON messages
WHEN NOT EXISTS (SELECT 1 FROM messages WHERE thread_id = new.thread_id
                 AND (position > new.position OR (position = new.position AND rowid > new.rowid)))
BEGIN
  DELETE FROM last_messages WHERE thread_id = new.thread_id;
  INSERT INTO last_messages (thread_id, id, position, role, text, created_at, status, plan, files, error, approvals, attachments, steer, finished_at, usage, queued, parts, cut_off, refusal, turn, checks)
    VALUES (new.thread_id, new.id, new.position, new.role, new.text, new.created_at, new.status, new.plan, new.files, new.error, new.approvals, new.attachments, new.steer, new.finished_at, new.usage, new.queued, new.parts, new.cut_off, new.refusal, new.turn, new.checks);
  DELETE FROM last_message_tools WHERE thread_id = new.thread_id;
  INSERT INTO last_message_tools (thread_id, tools)
    VALUES (new.thread_id, COALESCE((SELECT tools FROM message_tools WHERE message_id = new.id), new.tools));
END;
CREATE TRIGGER last_message_updated AFTER UPDATE ON messages
WHEN NOT EXISTS (SELECT 1 FROM messages WHERE thread_id = new.thread_id
                 AND (position > new.position OR (position = new.position AND rowid > new.rowid)))
BEGIN
  -- The calls are read again only when they may differ from the ones kept: another message
  -- became the last, or the row's own calls changed. (Neither statement reads the table it
  -- writes, which would make SQLite copy the rows to a temporary table first.)
  DELETE FROM last_message_tools WHERE thread_id = new.thread_id
    AND (old.tools IS NOT new.tools OR NOT EXISTS (SELECT 1 FROM last_messages WHERE thread_id = new.thread_id AND id = new.id));
  INSERT INTO last_message_tools (thread_id, tools)
    SELECT new.thread_id, COALESCE((SELECT tools FROM message_tools WHERE message_id = new.id), new.tools)
    WHERE old.tools IS NOT new.tools OR NOT EXISTS (SELECT 1 FROM last_messages WHERE thread_id = new.thread_id AND id = new.id);
  -- The kept row is changed in place while it is the same message, so that its keys stay as they
  -- are; changes() is the count of the statement before, within this trigger.
  DELETE FROM last_messages WHERE thread_id = new.thread_id AND id IS NOT new.id;
  UPDATE last_messages SET position = new.position, role = new.role, text = new.text, created_at = new.created_at, status = new.status, plan = new.plan, files = new.files, error = new.error, approvals = new.approvals, attachments = new.attachments, steer = new.steer, finished_at = new.finished_at, usage = new.usage, queued = new.queued, parts = new.parts, cut_off = new.cut_off, refusal = new.refusal, turn = new.turn, checks = new.checks WHERE thread_id = new.thread_id;
  INSERT INTO last_messages (thread_id, id, position, role, text, created_at, status, plan, files, error, approvals, attachments, steer, finished_at, usage, queued, parts, cut_off, refusal, turn, checks)
    SELECT new.thread_id, new.id, new.position, new.role, new.text, new.created_at, new.status, new.plan, new.files, new.error, new.approvals, new.attachments, new.steer, new.finished_at, new.usage, new.queued, new.parts, new.cut_off, new.refusal, new.turn, new.checks WHERE changes() = 0;
END;
-- A last message that moved back or went away hands its place to the message now last.
CREATE TRIGGER last_message_moved AFTER UPDATE OF position ON messages
WHEN EXISTS (SELECT 1 FROM last_messages WHERE thread_id = new.thread_id AND id = new.id)
 AND EXISTS (SELECT 1 FROM messages WHERE thread_id = new.thread_id
             AND (position > new.position OR (position = new.position AND rowid > new.rowid)))
BEGIN
  DELETE FROM last_messages WHERE thread_id = new.thread_id;
  DELETE FROM last_message_tools WHERE thread_id = new.thread_id;
  INSERT INTO last_messages (thread_id, id, position, role, text, created_at, status, plan, files, error, approvals, attachments, steer, finished_at, usage, queued, parts, cut_off, refusal, turn, checks)
    SELECT m.thread_id, m.id, m.position, m.role, m.text, m.created_at, m.status, m.plan, m.files, m.error, m.approvals, m.attachments, m.steer, m.finished_at, m.usage, m.queued, m.parts, m.cut_off, m.refusal, m.turn, m.checks FROM messages m
    WHERE m.thread_id = new.thread_id ORDER BY m.position DESC, m.rowid DESC LIMIT 1;
  INSERT INTO last_message_tools (thread_id, tools)
    SELECT l.thread_id, COALESCE((SELECT tools FROM message_tools WHERE message_id = l.id), m.tools)
    FROM last_messages l JOIN messages m ON m.id = l.id WHERE l.thread_id = new.thread_id;
END;
CREATE TRIGGER last_message_deleted AFTER DELETE ON messages
WHEN EXISTS (SELECT 1 FROM last_messages WHERE thread_id = old.thread_id AND id = old.id)
BEGIN
  DELETE FROM last_messages WHERE thread_id = old.thread_id;
  DELETE FROM last_message_tools WHERE thread_id = old.thread_id;
  INSERT INTO last_messages (thread_id, id, position, role, text, created_at, status, plan, files, error, approvals, attachments, steer, finished_at, usage, queued, parts, cut_off, refusal, turn, checks)
    SELECT m.thread_id, m.id, m.position, m.role, m.text, m.created_at, m.status, m.plan, m.files, m.error, m.approvals, m.attachments, m.steer, m.finished_at, m.usage, m.queued, m.parts, m.cut_off, m.refusal, m.turn, m.checks FROM messages m
    WHERE m.thread_id = old.thread_id ORDER BY m.position DESC, m.rowid DESC LIMIT 1;
  INSERT INTO last_message_tools (thread_id, tools)
    SELECT l.thread_id, COALESCE((SELECT tools FROM message_tools WHERE message_id = l.id), m.tools)
    FROM last_messages l JOIN messages m ON m.id = l.id WHERE l.thread_id = old.thread_id;
END;
CREATE TRIGGER last_message_tools_written AFTER INSERT ON message_tools
BEGIN
  UPDATE last_message_tools SET tools = new.tools
    WHERE thread_id = (SELECT thread_id FROM last_messages WHERE id = new.message_id);
END;
CREATE TRIGGER last_message_tools_rewritten AFTER UPDATE ON message_tools
BEGIN
  UPDATE last_message_tools SET tools = new.tools
    WHERE thread_id = (SELECT thread_id FROM last_messages WHERE id = new.message_id);
END;
CREATE TRIGGER last_message_tools_removed AFTER DELETE ON message_tools
BEGIN
  UPDATE last_message_tools SET tools = (SELECT tools FROM messages WHERE id = old.message_id)
    WHERE thread_id = (SELECT thread_id FROM last_messages WHERE id = old.message_id)
      AND EXISTS (SELECT 1 FROM messages WHERE id = old.message_id);
END;
CREATE TRIGGER last_message_thread_deleted AFTER DELETE ON threads
BEGIN
  DELETE FROM last_messages WHERE thread_id = old.id;
  DELETE FROM last_message_tools WHERE thread_id = old.id;
END;
)sql"},
    // A reply's tool calls one row each, so that a tool event writes its own call and not every
    // call (and output) the reply holds. A message whose calls are rows has '' in `messages.tools`,
    // which the triggers above then copy as the last message's calls: '' there, or a thread named
    // in `last_message_calls_changed`, sends a reader to the rows. That table names the threads
    // whose last message's calls changed one by one since the copy was written whole; marking them
    // there instead of clearing the copy keeps a tool event from freeing a copy of every output.
    // (A trigger's OR IGNORE would give way to the conflict policy of the statement that fired it.)
    // A tool call's start adds its part through `message_appends`, as a run of text does, without
    // rewriting the reply's row: a row of it with a `tool` is that part, its `text` empty.
    {27, "message_tool_calls", R"sql(
CREATE TABLE message_tool_calls (
  message_id TEXT NOT NULL REFERENCES messages (id) ON DELETE CASCADE,
  place INTEGER NOT NULL,
  call TEXT NOT NULL,
  PRIMARY KEY (message_id, place)
);
CREATE TABLE last_message_calls_changed (thread_id TEXT PRIMARY KEY) WITHOUT ROWID;
ALTER TABLE message_appends ADD COLUMN tool TEXT;
CREATE TRIGGER last_message_call_written AFTER INSERT ON message_tool_calls
BEGIN
  INSERT INTO last_message_calls_changed (thread_id)
    SELECT l.thread_id FROM last_messages l WHERE l.id = new.message_id
      AND NOT EXISTS (SELECT 1 FROM last_message_calls_changed c WHERE c.thread_id = l.thread_id);
END;
CREATE TRIGGER last_message_call_rewritten AFTER UPDATE ON message_tool_calls
BEGIN
  INSERT INTO last_message_calls_changed (thread_id)
    SELECT l.thread_id FROM last_messages l WHERE l.id = new.message_id
      AND NOT EXISTS (SELECT 1 FROM last_message_calls_changed c WHERE c.thread_id = l.thread_id);
END;
CREATE TRIGGER last_message_call_removed AFTER DELETE ON message_tool_calls
BEGIN
  INSERT INTO last_message_calls_changed (thread_id)
    SELECT l.thread_id FROM last_messages l
    WHERE l.id = old.message_id AND EXISTS (SELECT 1 FROM threads WHERE id = l.thread_id)
      AND NOT EXISTS (SELECT 1 FROM last_message_calls_changed c WHERE c.thread_id = l.thread_id);
END;
CREATE TRIGGER last_message_calls_thread_deleted AFTER DELETE ON threads
BEGIN
  DELETE FROM last_message_calls_changed WHERE thread_id = old.id;
END;
)sql"},
}};

}  // namespace quorbelin::persistence::migrations
