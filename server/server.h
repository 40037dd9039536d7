// The engine: one `Server` per process, opened once by the desktop set-up and shared by every
// native command. It owns all state and offers every operation; its methods block, and work that
// must go on in the background runs on threads of its own.
//
// The methods live in server/engine/, one file per section below; they hand the work to the
// features under them, and the turn core reaches back only through orchestration/engine_context.h:
//   engine/open.cpp         open, emit, the stored settings, scheduled tasks, the relay's handlers
//   engine/context.cpp      agent events and the turn core's context
//   engine/turns.cpp        the chat folders turns run in
//   engine/projects.cpp     projects, sidebar folders, collapsed sections, the watched project
//   engine/threads.cpp      thread operations, the title work behind name_thread, pasted files
//   engine/stopping.cpp     stopping turns and agents
//   engine/approvals.cpp    answers to approval and secret cards
//   engine/send.cpp         sending a message
//   engine/queued.cpp       the queued message
//   engine/goal.cpp         stopping a goal
//   engine/report.cpp       the chat report
//   engine/checkpoints.cpp  checkpoints, restore and change attribution
//   engine/settings.cpp     settings and chat backgrounds
//   engine/agents.cpp       agent programs, custom agents and thread roles
//   engine/checks.cpp       project checks after a turn and on request
//   engine/scheduled.cpp    scheduled tasks run when due and by hand
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent.h"
#include "backgrounds/types.h"
#include "orchestration/output/events/events.h"
#include "orchestration/output/stream.h"
#include "base/result.h"
#include "persistence/store.h"
#include "projects/types.h"
#include "provider/types/types.h"
#include "scheduled/types.h"
#include "settings/settings.h"
#include "system/dirs.h"
#include "threads/ops.h"
#include "workspace/types.h"

namespace quorbelin::orchestration {
class Runner;
class EngineCalls;
struct EngineContext;
}
namespace quorbelin::agents {
class Library;
}
namespace quorbelin::terminal {
class Terminals;
}
namespace quorbelin::usage {
class UsageCache;
}
namespace quorbelin::watch {
class ProjectWatcher;
struct Change;
}
namespace quorbelin::skills {
class Watcher;
}
namespace quorbelin::secrets {
class Waiters;
}
namespace quorbelin::threads::title {
struct RunSteps;
}
namespace quorbelin::testing {
struct EngineAccess;
}
namespace quorbelin::checks::ops {
class Claim;
}

namespace quorbelin {

using AgentEventEnvelope = orchestration::output::events::AgentEventEnvelope;
// The interface's event sink; called on any engine thread, concurrently.
using Emitter = orchestration::output::events::Emitter;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Brings the engine up in its fixed order (folders, MCP and relay, skills, plug-ins, agent
  // library, warm-up threads, secret sweep, log folder, store, logs, system record, recovery) and
  // installs the relay's handlers, which hold the engine only weakly. Fails with the store's or the
  // recovery's sentence; nothing else stops start-up.
  static Result<std::shared_ptr<Server>> open(system::dirs::Dirs dirs, const std::filesystem::path& base, Emitter emitter);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Writes the event to its thread's chat log, then hands it to the emitter. Stores nothing.
  void emit(AgentEventEnvelope event);

  // ---- agent events (engine/context.cpp) ----------------------------------------------------------
  // The store and the event callback, as the write path of agent events takes them.
  orchestration::output::stream::Outlet outlet();
  // Stores the event into its thread, writes its chat-log line and hands it to the interface
  // (output/stream.h). Fails only for a messageRemoved the store refused, which is not emitted.
  Status publish(std::string_view thread_id, orchestration::output::events::AgentEvent event);

  // The stored settings.
  settings::Settings settings();

  // ---- the turn core's view of the engine (engine/context.cpp, engine/queued.cpp) ----------------
  // The store, runner, usage figures, outlet and call-backs a turn reaches (orchestration/
  // engine_context.h), built once by open. The pointer holds the engine alive, as a turn does.
  std::shared_ptr<orchestration::EngineContext> engine_context();
  // Returns at once; on a thread of its own sends the thread's queued messages when one of them is
  // still marked queued.
  void send_queued_later(std::string thread_id);

  // ---- starting turns (engine/turns.cpp) ----------------------------------------------------------
  // The private folder a chat without a project runs its agent in; none for an id that is no UUID.
  std::optional<std::filesystem::path> chat_folder(std::string_view thread_id) const;

  // ---- scheduled tasks (engine/open.cpp) ----------------------------------------------------------
  // The stored tasks by creation time; a failure to read them is logged and gives none.
  std::vector<scheduled::ScheduledTask> list_scheduled_tasks();
  // Stores the task (a new one when its id is empty) with its next run worked out.
  Result<scheduled::ScheduledTask> save_scheduled_task(scheduled::ScheduledTask task);
  // Removes the task and its recorded runs; an unknown id is success.
  Status remove_scheduled_task(std::string_view id);

  // ---- scheduled tasks run (engine/scheduled.cpp) -------------------------------------------------
  // Times are the engine's clock (base/clock.h): the wall time of a pass, and the local time its
  // next runs count from.

  // Starts every enabled task whose time has come, oldest task first, one after another; skips one
  // more than a day late; leaves one whose project has a running turn for a later pass. Every
  // start, failure and skip is recorded on the task. The names of the tasks it started; never fails.
  std::vector<std::string> run_due_scheduled_tasks();
  // The person's run of the task now, whatever its schedule or switch: the new thread, recorded as
  // a started run. "The scheduled task no longer exists" for an unknown id.
  Result<threads::types::Thread> run_scheduled_task(std::string_view id);
  // A new thread with the task's agent, model, access mode and project (when it still exists),
  // its prompt sent as the first message and titled with the task's name. Records no run.
  Result<threads::types::Thread> start_scheduled_task(const scheduled::ScheduledTask& task);

  // ---- projects and folders (engine/projects.cpp) -------------------------------------------------
  // Projects are the settings' `projects` list, changed only through the store's settings change;
  // sidebar folders live in the store. Typed names are trimmed, refused when empty ("Name can't be
  // empty") and cut to 120 characters.

  // Registers the folder (links resolved) as a project and makes it the active one; a folder that
  // is already a project gives that project.
  Result<projects::Project> add_project(std::string_view path);
  // Creates `parent`/`name` (or takes it when empty) with a fresh "main" repository, then registers
  // it as add_project does.
  Result<projects::Project> create_project(std::string_view parent, std::string_view name);
  // Appends the project unless one has the same path (then that one is the result), and makes the
  // result the active project when `make_active`.
  Result<projects::Project> register_project(projects::Project project, bool make_active);
  Status rename_project(std::string_view id, std::string_view name);
  // Moves the project to another folder; refused while one of its threads runs a turn. Its threads
  // lose their agent sessions (the next turn starts afresh, with the earlier messages as context).
  Status relocate_project(std::string_view id, std::string_view path);
  // Removes the project with its threads and sidebar folders; its turns are stopped, its threads'
  // checkpoints and saved sessions removed, and its watcher dropped. An unknown id is success.
  Status remove_project(std::string_view id);
  // The project's folder as stored; "unknown project {id}".
  Result<std::filesystem::path> project_root(std::string_view id);
  // Tracked and unignored untracked files, at most 5000; empty outside a git work tree.
  Result<std::vector<std::string>> list_files(std::string_view project_id);
  std::vector<projects::Folder> list_folders();
  Result<projects::Folder> folder(std::string_view id);
  Result<projects::Folder> create_folder(std::string_view project_id, std::string_view name);
  Status rename_folder(std::string_view id, std::string_view name);
  // The folder's threads move to the project's top level.
  Status remove_folder(std::string_view id);
  std::vector<std::string> collapsed_sections();
  Status set_collapsed_sections(const std::vector<std::string>& names);
  // Watches the project's files for the interface (one project at a time): `on_change` gets one
  // record per batch, on the watcher's thread, while the engine lives.
  Status watch_project(std::string_view project_id, std::function<void(workspace::ProjectChanged)> on_change);

  // ---- thread operations, titles and attachments (engine/threads.cpp) -----------------------------
  // A thread id that names no stored thread gives "Chat not found"; clearing, deleting, removing a
  // saved session and unpinning accept unknown ids silently. Changes write one line to the
  // thread's chat log after the store call returned.

  // A new thread, "New task" in a project or "New chat" without one; a given id must be a UUID.
  Result<threads::types::Thread> create_thread(const threads::ops::NewThread& spec);
  // A copy of the thread up to and including the message, titled "<title> (fork)".
  Result<threads::types::Thread> fork_thread(std::string_view thread_id, std::string_view message_id);
  // Stops the turn and drops the conversation, checkpoints, agent session and goal; keeps the thread.
  Status clear_thread(std::string_view thread_id);
  // Stops the turn; removes checkpoints, saved session, scratch folder, the thread and its
  // subagents' threads. Failures are logged, never returned.
  void delete_thread(std::string_view thread_id);
  Status rename_thread(std::string_view thread_id, std::string_view title);
  // Every thread by position, each with only the messages the list shows (thread_summary).
  std::vector<threads::types::Thread> list_threads();
  Result<threads::types::Thread> thread(std::string_view thread_id);
  std::optional<std::string> last_thread_id();
  Status set_last_thread_id(std::string_view thread_id);
  Status reorder_threads(const std::vector<std::string>& ids, const std::optional<std::string>& folder_id);
  // The agent can change only before the conversation started (or while a fork's is pending).
  Status set_thread_model(std::string_view thread_id, provider::types::AgentKind agent,
                          std::optional<std::string> model);
  Status set_thread_effort(std::string_view thread_id, std::optional<std::string> effort);
  Status set_thread_pinned(std::string_view thread_id, bool pinned);
  Status set_thread_archived(std::string_view thread_id, bool archived);
  Status set_thread_favorite(std::string_view thread_id, bool favorite);
  Status set_thread_plan_mode(std::string_view thread_id, bool plan_mode);
  Status set_thread_access_mode(std::string_view thread_id, threads::types::AccessMode mode);
  Status set_thread_compact_window(std::string_view thread_id, std::optional<uint64_t> window);
  // Deletes the built-in agent's saved session of an `api` thread (file and folder in
  // "api-sessions" of the data folder), only for a session id that is a plain file name.
  void remove_api_session(std::string_view thread_id);
  // The folder whose repository holds the thread's checkpoints: its project's folder, if any.
  std::optional<std::filesystem::path> checkpoint_root(std::string_view thread_id);

  // Starts the title work of a first message on a detached thread that holds the engine only
  // weakly, and returns at once. `text` is the message without leading attachment references;
  // `expected_title` the title the thread had when the message was stored: a person's rename in
  // the meantime wins. Sends "titleUpdated" only when the new title was stored.
  void name_thread(std::string thread_id, std::string text, std::string expected_title,
                   provider::types::AgentKind agent, std::optional<std::string> model);
  // What a title run does with its title on `engine`, held only weakly: store it only while the
  // thread is still titled `expected_title`, and send "titleUpdated".
  static threads::title::RunSteps title_steps(std::weak_ptr<Server> engine, std::string thread_id,
                                              std::string expected_title);

  // Attachments and pasted files: pasted files are private files in
  // `pasted_dir`, named by fresh UUIDs.
  Status save_text_file(std::string_view path, std::string_view text);
  Result<threads::messages::Attachment> save_pasted_text(std::string_view text);
  Result<threads::messages::Attachment> save_pasted_image(std::string_view media_type, std::string_view base64,
                                                          const std::optional<std::string>& name);
  Result<threads::messages::Attachment> save_pasted_image_bytes(std::string_view media_type, std::string_view bytes,
                                                                const std::optional<std::string>& name);

  // ---- stopping turns (engine/stopping.cpp) -------------------------------------------------------

  // The person's stop of a reply: writes "stopped by the person" to the chat log, then stops the
  // turn softly.
  void cancel_turn(std::string_view thread_id);
  // Soft: asks the agent to interrupt its reply and kills it only when it does not settle in time.
  // Hard: kills it at once. Either way a Codex agent with an active goal is first asked to pause
  // it. Nothing happens for a thread without a running or starting turn.
  void stop_turn(std::string_view thread_id, bool soft);
  // At application exit: stops every background job and every agent process; returns once every
  // agent's process group has had its final signal.
  void stop_agents();
  // How many threads have an agent producing a reply (idle agents not counted).
  size_t running_turns();
  // Stops one subagent or background command of the thread's running reply.
  Status stop_subagent(std::string_view thread_id, std::string_view tool_id);

  // ---- approvals and secret requests (engine/approvals.cpp) ---------------------------------------

  // The person's answer to an approval or question card: handed to the waiting permission-hook
  // request or written to the agent as its answer line, or, for a card no running turn holds any
  // more, recorded on the stored card (answered questions are sent on as a new message).
  // "This request was already answered" when the card is no longer pending.
  Status respond_approval(std::string_view thread_id, std::string_view approval_id, bool allow,
                          threads::messages::Answers answers, std::optional<permissions::types::RuleRef> rule);
  // The person's answer to a secret card: the secret saved into a private file whose path the
  // waiting request receives, or none to decline. "Enter the secret first" for an empty text and
  // "This request is no longer waiting for an answer" once the request has stopped waiting.
  Status answer_secret(std::string_view thread_id, std::string_view approval_id, std::optional<std::string> secret);
  // The secret requests waiting for the person.
  secrets::Waiters& secret_requests();

  // ---- sending a message (engine/send.cpp) --------------------------------------------------------

  // Stores the person's message in the thread and hands it to the thread's agent, starting a turn
  // when none runs; the stored message or a sentence for the person.
  Result<threads::messages::Message> send_message(std::string_view thread_id, std::string text,
                                                  std::vector<threads::messages::Attachment> attachments, bool queue);
  // True when an Antigravity thread's context has reached its compaction window since its last
  // "/compact": that message then goes first, as a turn of its own, and `text` waits behind it.
  bool compacts_first(std::string_view thread_id, std::string_view text);

  // ---- the queued message and goals (engine/queued.cpp, engine/goal.cpp) --------------------------
  // Each answers "Chat not found" for a thread the store does not hold (stop_goal: success).

  // New text and attachments for a message that waits behind the reply.
  Status edit_queued(std::string_view thread_id, std::string_view message_id, std::string text,
                     std::vector<threads::messages::Attachment> attachments);
  // Writes the waiting message into the running reply now.
  Status steer_queued(std::string_view thread_id, std::string_view message_id);
  // Takes the waiting message back and removes it from the thread; an unknown id is success.
  Status remove_queued(std::string_view thread_id, std::string_view message_id);
  // Sends every message still marked queued in the thread as one message, when no reply runs.
  Status resume_queued(std::string_view thread_id);
  // Dismisses the thread's goal and asks the agent to drop it; refused while a reply runs.
  Status stop_goal(std::string_view thread_id);

  // ---- the chat report (engine/report.cpp) --------------------------------------------------------
  // Writes the chat's plain-text report at the head of its log of this launch and answers the
  // file's path: "Chat not found", "There are no logs yet", "The chat log has stopped", "The chat
  // log did not answer" (after 5 s) or the chat log's own sentence otherwise.
  Result<std::filesystem::path> thread_report(std::string_view thread_id);

  // ---- checkpoints and change attribution (engine/checkpoints.cpp) --------------------------------
  // Only threads of a project have checkpoints, in the project's repository.

  // The ids of the thread's messages that have a checkpoint; none outside a project.
  std::vector<std::string> checkpoints(std::string_view thread_id);
  // Takes the checkpoint of a message handed to an agent that stayed alive after its reply (a
  // message that starts a turn gets its checkpoint from the turn start). Never fails.
  void capture_checkpoint(std::string_view thread_id, std::string_view message_id);
  // Puts the project's files back as they were before the message and cuts the thread there: the
  // message and every later one go with their checkpoints, the agent session and goal are cleared.
  // The thread as it now stands.
  Result<threads::types::Thread> restore_checkpoint(std::string_view thread_id, std::string_view message_id);
  // Gives each change of a watcher batch of the project to the running turn that made it and
  // announces it on that turn's reply ("fileTouched"). `changes` are the project's git changes now.
  void note_project_changes(std::string_view project_id, const std::vector<workspace::FileChange>& changes,
                            const std::vector<watch::Change>& batch);

  // ---- settings and chat backgrounds (engine/settings.cpp) ----------------------------------------

  // Stores the settings the page sends and applies them (log levels, permission rules decided
  // again, idle agents retired when their rules or prompts changed). The projects stay the
  // project operations' own.
  Status save_settings(settings::Settings next);
  // Sets the thread's own chat background, or clears it with none. An unknown thread is success.
  Status set_thread_background(std::string_view thread_id, std::optional<backgrounds::ChatBackground> background);
  // Copies a picture into the backgrounds folder; the copy's path.
  Result<std::string> import_background_image(std::string_view source);

  // ---- agent programs, custom agents and thread roles (engine/agents.cpp) -------------------------

  // Installs the kind's program with its vendor's install script (fetched into `installers_dir`);
  // blocks until the installer ends.
  Status install_cli(provider::types::AgentKind kind);
  // The custom-agent library the engine keeps.
  std::shared_ptr<agents::Library> agent_library();
  // The agents usable in the project (its own in place of the person's of the same name); the
  // person's own for none or an unknown project.
  std::vector<agents::Agent> project_agents(std::optional<std::string> project_id);
  // project_agents of the thread's project.
  std::vector<agents::Agent> thread_agents(std::string_view thread_id);
  // Sets or clears (none) the thread's role; a change is marked to be told to the agent and sends
  // "roleChanged". An unknown thread changes nothing.
  Status set_thread_role(std::string_view thread_id, std::optional<std::string> role);
  // The text to hand the agent (with the summoned agents' and the role's instruction blocks) and
  // the new role it made, if any. `fresh_session`: the agent starts without a session to resume.
  std::pair<std::string, std::optional<std::string>> summon_agents(std::string_view thread_id, std::string_view text,
                                                                   bool fresh_session);
  // Records that the text of summon_agents reached the agent: the pending mark is cleared and a new
  // role stored (and sent as "roleChanged"). Failures are logged.
  void told_role(std::string_view thread_id, const std::optional<std::string>& role_change);
  // Switches the thread to the model of the last "&name" agent that names one, when the thread's
  // agent lists that model; sends "modelChanged". Failures are logged.
  void switch_to_agent_model(std::string_view thread_id, std::string_view text);

  // ---- project checks (engine/checks.cpp) ---------------------------------------------------------
  // A run has a thread of its own holding the engine, and its records reach the reply as
  // checksRecorded: "running", then how it ended.

  // After a turn whose reply the checks found worth checking: runs the project's checks when they
  // are on and no run for the reply is going. Never fails.
  void check_after_turn(std::string_view thread_id, std::string_view message_id);
  // The person's run, also in a project whose checks are off; returns once it has started.
  // "The checks are still running for this reply." while a run for the reply is going.
  Status run_checks(std::string_view thread_id, std::string_view message_id);

 private:
  // Tests and benchmarks set up and look at what no operation shows (engine/access.h).
  friend struct testing::EngineAccess;

  Server() = default;
  // Hands the relay the engine's hook and tool handlers, which hold it only weakly.
  static void install_relay_handlers(const std::shared_ptr<Server>& server);
  // Builds the turn core's context over the members (engine/context.cpp); open calls it once.
  void make_context();
  // Starts a check run for the claimed reply on a detached thread holding the engine.
  Status start_checks(checks::ops::Claim claim, std::string_view thread_id, bool person_asked);

  std::filesystem::path chats_dir;
  std::filesystem::path pasted_dir;
  std::filesystem::path backgrounds_dir;
  std::filesystem::path installers_dir;
  Emitter emitter;
  std::shared_ptr<agents::Library> library;
  std::unique_ptr<terminal::Terminals> terminals;
  std::unique_ptr<persistence::Store> store;
  std::unique_ptr<usage::UsageCache> usage_cache;
  std::unique_ptr<orchestration::Runner> runner;
  struct WatchedProject {
    std::mutex mutex;
    std::optional<std::pair<std::string, std::shared_ptr<watch::ProjectWatcher>>> current;
  } watched_project;
  struct SkillsWatcher {
    std::mutex mutex;
    std::shared_ptr<skills::Watcher> current;
  } skills_watcher;
  std::unique_ptr<secrets::Waiters> secret_waiters;
  // After what they refer to, so that they go first.
  std::unique_ptr<orchestration::EngineCalls> calls;
  std::unique_ptr<orchestration::EngineContext> context;
  // The model list the switch to an agent's model looks in (probe::list_models; tests give theirs).
  std::function<std::vector<provider::types::ModelOption>(provider::types::AgentKind)> model_lister;
  // How long a project check may run and how often it is asked whether it ended (tests shorten them).
  std::chrono::nanoseconds check_limit = std::chrono::seconds(300);
  std::chrono::nanoseconds check_poll = std::chrono::milliseconds(50);
  // Per task id, the due time a pass acted on but could not record: later passes leave that due
  // time alone, so a store that refuses the record never makes a task start again every pass.
  struct ScheduledActedOn {
    std::mutex mutex;
    std::map<std::string, int64_t, std::less<>> due;
  } scheduled_acted_on;
};

}  // namespace quorbelin
