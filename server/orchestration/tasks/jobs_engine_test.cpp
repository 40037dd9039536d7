// The jobs tool on an engine opened in temporary folders: its events are stored into the reply and
// reach the interface, and the stop at application exit ends its jobs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/test_engine.h"
#include "orchestration/tasks/jobs.h"
#include "orchestration/turn/start.h"

namespace quorbelin::orchestration::tasks::jobs {
namespace {

using namespace std::chrono_literals;
using output::events::AgentEventEnvelope;
using output::events::BackgroundTaskEnded;
using output::events::BackgroundTaskStarted;

class EngineJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORBELIN_LOGIN_ENV", "1", 1);
    engine_ = std::make_unique<quorbelin::testing::TestEngine>([this](AgentEventEnvelope envelope) {
      // Events can come from a job's watcher thread as well as from the test's own, hence the
      // lock.
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(envelope));
      changed_.notify_all();
    });
    ASSERT_TRUE(engine_->server);
    auto thread = engine_->server->create_thread({});
    ASSERT_TRUE(thread) << thread.error();
    auto reply = turn::start::assistant_message();
    origin_ = Origin{thread->id, reply.id, "call-1", engine_->dir.path().string()};
    // The reply must be stored under the id that `origin_` carries, because the background task is
    // shown in that message.
    ASSERT_TRUE(engine_->context().store.update_thread(thread->id, [&](auto& t) {
      t.messages.emplace_back(std::move(reply));
    }));
  }
  // A time-out is not reported: the caller gets what has arrived and must check the size itself.
  std::vector<AgentEventEnvelope> wait(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, system::testing::kStuck, [&] { return events_.size() >= n; });
    return events_;
  }
  // Reads the tasks back from the server's thread, so it checks what was stored rather than what
  // was sent. The reply is the last message.
  std::vector<threads::messages::BackgroundTask> tasks() {
    auto thread = engine_->server->thread(origin_.thread_id);
    return thread ? thread->messages.back()->background_tasks : std::vector<threads::messages::BackgroundTask>{};
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AgentEventEnvelope> events_;
  // Declared after the mutex, the condition and the events, so it is destroyed before them and its
  // callback does not meet members that are gone.
  std::unique_ptr<quorbelin::testing::TestEngine> engine_;
  Origin origin_;
};

TEST_F(EngineJobs, ABackgroundJobIsShownInItsReplyAndStoppedAtExit) {
  auto started = call(engine_->server->engine_context(), origin_, "bash", {{"command", "sleep 30"}, {"run_in_background", true}}, nullptr);
  ASSERT_TRUE(started) << started.error();
  auto events = wait(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].thread_id, origin_.thread_id);
  EXPECT_TRUE(std::holds_alternative<BackgroundTaskStarted>(events[0].event));
  ASSERT_EQ(tasks().size(), 1u);
  EXPECT_EQ(tasks()[0].status, TaskStatus::Running);

  engine_->server->stop_agents();
  events = wait(2);
  ASSERT_EQ(events.size(), 2u);
  auto* ended = std::get_if<BackgroundTaskEnded>(&events[1].event);
  ASSERT_TRUE(ended);
  // Stopped whichever side publishes it, the watcher or the stop at exit, since the stop request
  // is checked before the way the process ended.
  EXPECT_EQ(ended->task.status, TaskStatus::Stopped);
  ASSERT_EQ(tasks().size(), 1u);
  EXPECT_EQ(tasks()[0].status, TaskStatus::Stopped);
}

TEST_F(EngineJobs, AJobOutlivingTheEngineEndsQuietly) {
  // The job ends once the test lets it, when the engine has surely gone.
  system::testing::TempDir outside;
  const auto go = outside / "go";
  std::string command = "while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done";
  ASSERT_TRUE(call(engine_->server->engine_context(), origin_, "bash", {{"command", command}, {"run_in_background", true}}, nullptr));
  ASSERT_EQ(wait(1).size(), 1u);
  // Held weakly, so the test itself does not keep the job alive. It expires once the registry and
  // the job's threads have all let go.
  std::weak_ptr<Job> job = engine_->context().runner.jobs.job("1");
  ASSERT_FALSE(job.expired());
  // Takes the registry with it, leaving the job's threads as its owners. The publish function's
  // weak pointer no longer locks, so the end goes nowhere.
  engine_.reset();
  system::testing::write_file(go, "");
  // Its reader and watcher threads let go of it once it has ended and published its end to nobody.
  ASSERT_TRUE(system::testing::eventually([&] { return job.expired(); })) << "the job's threads never finished";
  std::lock_guard lock(mutex_);
  // The one event is the start, received while the engine was still there.
  EXPECT_EQ(events_.size(), 1u);
}

}  // namespace
}  // namespace quorbelin::orchestration::tasks::jobs
