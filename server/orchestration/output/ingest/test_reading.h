// For tests: an agent process read by the real output reader, entered into the engine's runner as
// a turn start enters it, and a wait for what the reader does meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/result.h"
#include "engine/test_engine.h"
#include "orchestration/output/ingest/read.h"
#include "orchestration/runner.h"
#include "orchestration/turn/process.h"

namespace quorbelin::orchestration::output::ingest::testing {

using quorbelin::testing::eventually;

// A new chat thread whose streaming reply `message_id` an agent is to fill; its id.
inline Result<std::string> thread_with_reply(auto& server, std::string_view message_id) {
  auto created = TRY(server.create_thread({}));
  threads::messages::Message reply;
  reply.id = std::string(message_id);
  reply.role = threads::messages::Role::Assistant;
  reply.status = threads::messages::MessageStatus::Streaming;
  TRY(server.publish(created.id, events::MessageStarted{std::move(reply)}));
  return created.id;
}

// Enters `child` (which leads its own process group, its input already in the turn's handles) into
// the runner of `turn.server` for the turn's thread, then reads its output with `ingest` on the
// thread returned. The registration's sentence when it fails.
inline Result<std::thread> read_agent(Turn turn, system::process::Child child, read::Options options = {}) {
  RunningTurn entry;
  static_cast<TurnHandles&>(entry) = static_cast<const TurnHandles&>(turn);
  entry.pid = static_cast<uint32_t>(child.pid());
  entry.kind = turn.kind;
  entry.root = turn.root;
  TRY(turn.engine->runner.register_turn(turn.thread_id, std::move(entry), child));
  std::future<std::string> tail =
      std::async(std::launch::async, [err = std::move(child.err), kind = turn.kind, id = turn.thread_id,
                                      pid = static_cast<uint32_t>(child.pid())]() mutable {
        return turn::process::read_stderr_tail(std::move(err), logging::Source::agent(kind, pid, id, std::nullopt));
      });
  system::process::Fd out = std::move(child.out);
  return std::thread([turn = std::move(turn), child = std::move(child), out = std::move(out), tail = std::move(tail),
                      options = std::move(options)]() mutable {
    read::ingest(std::move(turn), std::move(child), std::move(out), std::move(tail), std::move(options));
  });
}

}  // namespace quorbelin::orchestration::output::ingest::testing
