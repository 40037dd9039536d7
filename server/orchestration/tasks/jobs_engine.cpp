// The jobs tool on the engine: its registry is the turn runner's, and its events are published
// through the engine, which a job that outlives it leaves alone.
#include "orchestration/engine_context.h"
#include "orchestration/runner.h"
#include "orchestration/tasks/jobs.h"

namespace quorbelin::orchestration::tasks::jobs {

Result<std::string> call(const std::shared_ptr<EngineContext>& engine, const Origin& origin, std::string_view tool,
                         const Json& arguments, const Stopped& stopped) {
  Publish publish = [engine = std::weak_ptr<EngineContext>(engine)](std::string_view thread_id, AgentEvent event) {
    if (auto live = engine.lock()) (void)live->publish(thread_id, std::move(event));
  };
  return engine->runner.jobs.call(publish, origin, tool, arguments, stopped);
}

}  // namespace quorbelin::orchestration::tasks::jobs
