#include "orchestration/output/log.h"

#include "logging/thread_log.h"

namespace quorbelin::orchestration::output::log {

void log_event(const AgentEventEnvelope& envelope) {
  const Json& event = envelope.event;
  std::string type;
  if (event.is_object()) {
    auto it = event.find("type");
    if (it != event.end() && it->is_string()) type = it->get<std::string>();
  }
  if (type == "textDelta" || type == "thinking") return;
  if (type.empty()) type = "event";
  logging::thread_log::THREAD_LOG.text(logging::LogLevel::Info, envelope.thread_id, type, "");
}

}  // namespace quorbelin::orchestration::output::log
