#include "orchestration/output/events.h"

namespace quorbelin::orchestration::output {

Json to_json(const AgentEventEnvelope& envelope) {
  Json out = Json::object();
  out["threadId"] = envelope.thread_id;
  out["event"] = envelope.event;
  return out;
}

}  // namespace quorbelin::orchestration::output
