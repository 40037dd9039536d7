// Sending the person's message to the thread's agent.
#include "server.h"

namespace quorbelin {

// UNFINISHED: messages cannot be sent yet (nothing here stores the message or starts a turn), so
// every send is refused with a sentence and nothing is stored.
Result<threads::messages::Message> Server::send_message(std::string_view, std::string,
                                                        std::vector<threads::messages::Attachment>, bool) {
  return fail("Sending a message is not available yet");
}

}  // namespace quorbelin
