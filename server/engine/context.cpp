// The turn core's view of the engine: the context open builds once, and the engine's operations a
// turn calls back into, handed over through the context's `EngineCalls`.
#include "orchestration/engine_context.h"
#include "orchestration/output/stream.h"
#include "server.h"

namespace quorbelin {
namespace {

// Forwards each call to the engine that owns it (and so outlives it).
class Calls final : public orchestration::EngineCalls {
 public:
  explicit Calls(Server& server) : server_(server) {}
  std::pair<std::string, std::optional<std::string>> summon_agents(std::string_view thread_id, std::string_view text,
                                                                   bool fresh_session) override {
    return server_.summon_agents(thread_id, text, fresh_session);
  }
  void told_role(std::string_view thread_id, const std::optional<std::string>& role_change) override {
    server_.told_role(thread_id, role_change);
  }
  std::vector<agents::Agent> project_agents(std::optional<std::string> project_id) override {
    return server_.project_agents(std::move(project_id));
  }
  void send_queued_later(std::string thread_id) override { server_.send_queued_later(std::move(thread_id)); }
  Result<threads::messages::Message> send_message(std::string_view thread_id, std::string text,
                                                  std::vector<threads::messages::Attachment> attachments,
                                                  bool queue) override {
    return server_.send_message(thread_id, std::move(text), std::move(attachments), queue);
  }
  void check_after_turn(std::string_view thread_id, std::string_view message_id) override {
    server_.check_after_turn(thread_id, message_id);
  }
  std::optional<std::filesystem::path> chat_folder(std::string_view thread_id) const override {
    return server_.chat_folder(thread_id);
  }

 private:
  Server& server_;
};

}  // namespace

void Server::make_context() {
  calls = std::make_unique<Calls>(*this);
  context.reset(new orchestration::EngineContext{
      .store = *store,
      .runner = *runner,
      .usage = *usage_cache,
      .secrets = *secret_waiters,
      .emitter = emitter,
      .calls = *calls,
  });
}

std::shared_ptr<orchestration::EngineContext> Server::engine_context() {
  // Shares the engine's ownership: whoever holds the context holds the engine.
  return std::shared_ptr<orchestration::EngineContext>(shared_from_this(), context.get());
}

orchestration::output::stream::Outlet Server::outlet() { return context->outlet(); }

Status Server::publish(std::string_view thread_id, orchestration::output::events::AgentEvent event) {
  return context->publish(thread_id, std::move(event));
}

}  // namespace quorbelin
