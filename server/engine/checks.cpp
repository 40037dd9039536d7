// The engine's project checks: the rules live in checks/ops.h; this file hands them the engine's
// store, project folders and event road, and gives every run a thread of its own that holds the
// engine for as long as the run lasts.
#include <thread>

#include "checks/ops.h"
#include "logging/core/log.h"
#include "orchestration/output/events/events.h"
#include "persistence/store.h"
#include "server.h"

namespace quorbelin {
namespace {

// Connects the check rules to the engine: an adapter answers their questions from the store and
// the server, and publishes their records as events. Both entry points first claim the reply, so
// that one run at a time exists for it, then pass the claim to start_checks. That moves it into a
// detached thread, where it stays until the run ends. The two differ in that an automatic run
// respects the project's switch and drops a refused claim silently, while a person's request skips
// the switch and reports the refusal.
class EngineChecks final : public checks::ops::CheckEngine {
 public:
  explicit EngineChecks(Server& server, persistence::Store& store) : server_(server), store_(store) {}
  std::optional<std::string> project_of(std::string_view thread_id) override {
    return checks::ops::project_of(store_, thread_id);
  }
  Result<std::filesystem::path> project_root(std::string_view project_id) override {
    return server_.project_root(project_id);
  }
  settings::Settings settings() override { return store_.settings(); }
  checks::ops::Reply reply_of(std::string_view thread_id, std::string_view message_id) override {
    // An unknown thread yields a default reply; a known thread without this message still yields
    // its access and plan mode, with no files.
    checks::ops::Reply reply;
    auto thread = store_.thread(thread_id);
    if (!thread) return reply;
    reply.access = thread->access_mode;
    reply.plan_mode = thread->plan_mode;
    for (const auto& m : thread->messages)
      if (m->id == message_id) reply.files = m->files;
    return reply;
  }
  void publish(std::string_view thread_id, std::string_view message_id, checks::ops::TurnChecks checks) override {
    (void)server_.publish(thread_id, orchestration::output::events::ChecksRecorded{std::string(message_id), std::move(checks)});
  }

 private:
  Server& server_;
  persistence::Store& store_;
};

}  // namespace

Status Server::start_checks(checks::ops::Claim claim, std::string_view thread_id, bool person_asked) {
  try {
    // The thread is detached, so it owns all it uses: shared_from_this keeps the engine and its
    // store alive, and the id is copied because the caller's view may end first.
    std::thread([engine = shared_from_this(), claim = std::move(claim), thread_id = std::string(thread_id),
                 person_asked] {
      try {
        EngineChecks host(*engine, *engine->store);
        checks::ops::check_turn(host, thread_id, claim.id(), person_asked, {engine->check_limit, engine->check_poll});
      } catch (const std::exception& e) {
        // An exception leaving a thread's function would terminate the process, so it ends here as
        // a log entry.
        logging::log(logging::LogLevel::Error, "quorbelin_server::checks", fmt::format("check run failed: {}", e.what()));
      }
    }).detach();
  } catch (const std::system_error& e) {
    logging::log(logging::LogLevel::Error, "quorbelin_server::checks", fmt::format("check run not started: {}", e.what()));
    return fail("The checks could not be started.");
  }
  return {};
}

void Server::check_after_turn(std::string_view thread_id, std::string_view message_id) {
  auto project = checks::ops::project_of(*store, thread_id);
  // The switch is consulted only if the thread has a project; otherwise the run goes on to
  // check_turn.
  if (project && !checks::ops::enabled(*store, *project)) return;
  auto claim = checks::ops::claim(message_id);
  if (!claim) return;  // a run for this reply is already going
  (void)start_checks(std::move(*claim), thread_id, false);
}

Status Server::run_checks(std::string_view thread_id, std::string_view message_id) {
  auto claim = checks::ops::claim(message_id);
  if (!claim) return fail(std::string(checks::ops::kStillRunning));
  return start_checks(std::move(*claim), thread_id, true);
}

}  // namespace quorbelin
