// The one stream of engine events to the interface: an envelope naming the thread, around an
// event object tagged by "type" ({"type":"titleUpdated","title":"..."}).
//
// STAND-IN, to be replaced by the agent output subsystem, which gives the event its typed
// variants. Until then the event is carried as the JSON object the interface receives, so code
// written now builds exactly the same wire form.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "base/json.h"

namespace quorbelin::orchestration::output {

struct AgentEventEnvelope {
  std::string thread_id;
  Json event;  // an object whose first key "type" names the event
};

// {"threadId": ..., "event": ...}
Json to_json(const AgentEventEnvelope& envelope);

}  // namespace quorbelin::orchestration::output
