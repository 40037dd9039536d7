// Follow-up messages: a user message handed to a running turn, waiting in its steered or queued
// list until the agent takes it up or the turn ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "provider/turn_view.h"
#include "threads/messages.h"

namespace quorbelin::orchestration::messages::queue {

// Owned by the list that holds it; moved, never shared.
struct FollowUp {
  std::string id;    // the stored user message
  std::string text;  // what the agent is given
  std::vector<threads::messages::Attachment> attachments;
  std::vector<provider::spec::Image> images;  // the image attachments, read
};

// What became of a message handed to the thread's agent.
enum class Delivery : uint8_t {
  SteeredIn,     // written into the reply that is running
  QueuedBehind,  // waits in the turn's queued list for the reply to end
  SentToIdle,    // written to the agent kept alive after its last reply, which works on it now
  NotDelivered,  // no agent process took it: the caller starts a new turn
};

// The chat log's words for a delivery.
std::string_view log_text(Delivery delivery);

// The refusal of a second message queued behind one reply.
inline constexpr std::string_view kOneQueued =
    "Only one message can be queued at a time. Edit or remove the queued message first.";

}  // namespace quorbelin::orchestration::messages::queue
