// For the agent turn tests: an engine with one thread whose reply "r1" agent processes fill, each
// process spawned leading its own group, entered into the engine's runner as a turn start enters
// it and read by the real output reader; every event the engine emits is kept for the test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/access.h"
#include "engine/test_engine.h"
#include "orchestration/output/ingest/test_reading.h"
#include "orchestration/runner.h"
#include "orchestration/turn/process.h"
#include "persistence/store.h"
#include "system/process.h"

namespace quorbelin::agent_testing {

class AgentTurn : public ::testing::Test {
 protected:
  using Turn = orchestration::Turn;
  using TurnHandles = orchestration::TurnHandles;

  void SetUp() override {
    ASSERT_TRUE(engine.server);
    auto created = orchestration::output::ingest::testing::thread_with_reply(*engine.server, "r1");
    ASSERT_TRUE(created) << created.error();
    thread = *created;
  }

  void TearDown() override { stop(); }

  // Closes the running agent's input and waits for its reader; kills the group when it hangs.
  void stop() {
    namespace process = orchestration::turn::process;
    if (!reader.joinable()) return;
    process::close_stdin_unless_steered(*handles.input, *handles.steered);
    if (!orchestration::output::ingest::testing::eventually([&] { return handles.ended->load(); })) {
      ADD_FAILURE() << "the reader did not end";
      process::signal_group(pid, SIGKILL);
    }
    reader.join();
  }

  // Spawns `cmd` with fresh turn handles and reads its output as the turn `turn` of the thread.
  void start(system::process::Command cmd, Turn turn, orchestration::output::ingest::read::Options options = {}) {
    namespace sp = system::process;
    handles = TurnHandles{};
    cmd.streams(sp::Stdio::Pipe, sp::Stdio::Pipe, sp::Stdio::Pipe).new_process_group();
    auto spawned = sp::spawn(cmd);
    ASSERT_TRUE(spawned) << spawned.error().message;
    sp::Child child = std::move(*spawned);
    pid = static_cast<uint32_t>(child.pid());
    if (auto input = orchestration::turn::process::AgentStdin::take(child, turn.kind, thread))
      *handles.input->lock() = std::move(*input);
    static_cast<TurnHandles&>(turn) = handles;
    turn.thread_id = thread;
    turn.engine = engine.server->engine_context();
    auto read = orchestration::output::ingest::testing::read_agent(std::move(turn), std::move(child), std::move(options));
    ASSERT_TRUE(read) << read.error();
    reader = std::move(*read);
  }

  // Waits for the end of the agent's output and its reader.
  void finished(std::chrono::seconds limit) {
    ASSERT_TRUE(orchestration::output::ingest::testing::eventually([&] { return handles.ended->load(); }, limit))
        << "the agent's output did not end";
    reader.join();
  }

  template <class T>
  std::vector<T> events_of() {
    return seen->of<T>(thread);
  }

  std::optional<threads::types::Thread> stored() {
    return quorbelin::testing::EngineAccess::store(*engine.server).thread(thread);
  }

  using Seen = quorbelin::testing::SeenEvents;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  quorbelin::testing::TestEngine engine{Seen::recorder(seen)};
  std::string thread;
  TurnHandles handles;
  uint32_t pid = 0;
  std::thread reader;
};

}  // namespace quorbelin::agent_testing
