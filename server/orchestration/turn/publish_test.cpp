/*
 * Follows one reply through a real engine, from streamed pieces to the stored message. The stream
 * methods emit each piece to the engine's callback and gather it in StreamBuffers; the save
 * methods then turn what was gathered into parts, which the test reads back from the thread. The
 * reply has to be published first, so that the pieces for "r1" have a message to belong to.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "engine/test_engine.h"
#include "orchestration/turn/turn.h"

namespace quorbelin::orchestration {
namespace {

using namespace output::events;
using threads::messages::TextPart;
using threads::messages::ThinkingPart;
using threads::messages::ToolPart;

// A turn on a real engine: its streamed pieces reach the interface at once, and what it saves or
// publishes is in the thread afterwards.
TEST(TurnPublishing, StreamedPiecesAreEmittedAtOnceAndStoredAsOnePartPerRun) {
  std::mutex mutex;
  std::vector<std::string> seen;
  quorbelin::testing::TestEngine engine([&](const AgentEventEnvelope& e) {
    std::lock_guard lock(mutex);
    seen.push_back(to_text(e.event));
  });
  ASSERT_TRUE(engine.server);
  auto created = engine.server->create_thread({});
  ASSERT_TRUE(created) << created.error();
  Message reply;
  reply.id = "r1";
  reply.role = threads::messages::Role::Assistant;
  reply.status = MessageStatus::Streaming;
  ASSERT_TRUE(engine.server->publish(created->id, MessageStarted{reply}));

  Turn turn;
  turn.thread_id = created->id;
  turn.message_id = "r1";
  turn.engine = engine.server->engine_context();
  output::stream::StreamBuffers buffers;
  turn.stream_thinking(Thinking{"r1", "hm", std::nullopt, std::nullopt}, buffers);
  turn.stream_text(TextDelta{"r1", "Hel"}, buffers);
  turn.stream_text(TextDelta{"r1", "lo"}, buffers);
  // Saved in the order streamed, thinking before text, and both before the tool starts; the stored
  // parts come out in that order.
  turn.save_thinking(buffers);
  turn.save_only_text(buffers);
  ASSERT_TRUE(engine.server->publish(created->id, ToolStarted{"r1", {.id = "t1", .name = "Bash"}}));
  turn.emit(Retrying{"r1", "overloaded", 1, 3});

  // The start, one thinking piece, two text pieces, the tool and the retry make six; saving emits
  // nothing more.
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[1], R"({"type":"thinking","messageId":"r1","text":"hm"})");
  EXPECT_EQ(seen[5], R"({"type":"retrying","messageId":"r1","reason":"overloaded","attempt":1,"maxAttempts":3})");
  auto stored = engine.server->thread(created->id);
  ASSERT_TRUE(stored);
  const Message& m = *stored->messages.back();
  EXPECT_EQ(m.text, "Hello");
  // The two text pieces share one part, and the retry leaves none.
  ASSERT_EQ(m.parts.size(), 3u);
  EXPECT_EQ(std::get<ThinkingPart>(m.parts[0]).text, "hm");
  EXPECT_TRUE(std::get<ThinkingPart>(m.parts[0]).ended_at);
  EXPECT_EQ(threads::messages::owned_parts(m)[1], threads::messages::MessagePart(TextPart{"Hello"}));
  EXPECT_EQ(m.parts[2], threads::messages::MessagePart(ToolPart{"t1"}));
}

}  // namespace
}  // namespace quorbelin::orchestration
