// Sending what is still queued in a thread once its reply is over.
#include <system_error>
#include <thread>

#include "logging/log.h"
#include "server.h"

namespace quorbelin {

namespace {
constexpr std::string_view kTarget = "quorbelin_server::orchestration::messages::queued";
}

// UNFINISHED: the queued messages cannot be sent yet (there is no way here to start a turn or write
// to an idle agent for them); the thread looks, and a queued message is reported as not sent.
void Server::send_queued_later(std::string thread_id) {
  try {
    std::thread([engine = shared_from_this(), thread_id = std::move(thread_id)] {
      bool queued = engine->turn_store()
                        .with_thread(thread_id,
                                     [](const threads::types::Thread& t) {
                                       for (const auto& m : t.messages)
                                         if (m->queued) return true;
                                       return false;
                                     })
                        .value_or(false);
      if (queued) log_warning(kTarget, "failed to send queued messages: {}", "sending queued messages is not built yet");
    }).detach();
  } catch (const std::system_error& e) {
    log_warning(kTarget, "failed to send queued messages: {}", e.what());
  }
}

}  // namespace quorbelin
