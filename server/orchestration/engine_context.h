// What a turn reaches of the engine that runs it: the store, the turn runner, the usage figures and
// the event outlet, and behind one small interface the few operations a turn calls back into the
// engine (summoning agents, the told role, the project's agents, sending a message now or the queued
// ones later, checking after a turn, the chat folders).
//
// The engine builds its context once when it opens; the turn runner, the output reader and the end
// of a turn take the context, never the engine, so they are built and tested below it (a test hands
// them a store, a runner and a fake `EngineCalls`). A running turn keeps its context, and with it
// whatever owns the context, alive through the `shared_ptr` it holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent.h"
#include "base/result.h"
#include "orchestration/output/events/events.h"
#include "orchestration/output/stream.h"
#include "persistence/store.h"
#include "settings/settings.h"
#include "threads/messages.h"

namespace quorbelin::usage {
class UsageCache;
}
namespace quorbelin::secrets {
class Waiters;
}

namespace quorbelin::orchestration {

class Runner;

// The engine's operations a turn calls back into. Each may be called on any thread.
class EngineCalls {
 public:
  virtual ~EngineCalls() = default;
  // The text to hand the agent (with the summoned agents' and the role's instruction blocks) and
  // the new role it made, if any. `fresh_session`: the agent starts without a session to resume.
  virtual std::pair<std::string, std::optional<std::string>> summon_agents(std::string_view thread_id,
                                                                           std::string_view text,
                                                                           bool fresh_session) = 0;
  // Records that the text of summon_agents reached the agent (the pending mark cleared, a new role
  // stored and sent).
  virtual void told_role(std::string_view thread_id, const std::optional<std::string>& role_change) = 0;
  // The agents usable in the project; the person's own for none or an unknown project.
  virtual std::vector<agents::Agent> project_agents(std::optional<std::string> project_id) = 0;
  // Returns at once; on a thread of its own sends the thread's queued messages when one of them is
  // still marked queued.
  virtual void send_queued_later(std::string thread_id) = 0;
  // Stores the message in the thread and hands it to the thread's agent, as the person's send does.
  virtual Result<threads::messages::Message> send_message(std::string_view thread_id, std::string text,
                                                          std::vector<threads::messages::Attachment> attachments,
                                                          bool queue) = 0;
  // Runs the project's checks for the reply when they are on and no run for it is going.
  virtual void check_after_turn(std::string_view thread_id, std::string_view message_id) = 0;
  // The private folder a chat without a project runs its agent in; none for an id that is no UUID.
  virtual std::optional<std::filesystem::path> chat_folder(std::string_view thread_id) const = 0;
};

struct EngineContext {
  persistence::Store& store;
  Runner& runner;
  usage::UsageCache& usage;
  // The secret requests waiting for the person.
  secrets::Waiters& secrets;
  // The interface's event sink, as the write path of agent events takes it with the store.
  output::events::Emitter emitter;
  EngineCalls& calls;

  output::stream::Outlet outlet() const { return {store, emitter}; }
  // Stores, logs and sends one event of the thread (output/stream.h).
  Status publish(std::string_view thread_id, output::events::AgentEvent event) const {
    return output::stream::publish(outlet(), thread_id, std::move(event));
  }
  // Writes the event to its thread's chat log, then hands it to the interface. Stores nothing.
  void emit(const output::events::AgentEventEnvelope& event) const { output::stream::emit(emitter, event); }
  settings::Settings settings() const { return store.settings(); }
};

}  // namespace quorbelin::orchestration
