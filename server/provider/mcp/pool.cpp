// The fan-out of a server's notifications to the receivers that asked for them.
#include "provider/mcp/pool.h"

#include <nlohmann/json.hpp>

namespace quorbelin::provider::mcp::pool {

void announce(Subscribers& subscribers, const Json& message) {
  subscribers.with([&](std::vector<channel::Sender<Json>>& list) {
    std::erase_if(list, [&](channel::Sender<Json>& sender) { return !sender.send(message); });
  });
}

}  // namespace quorbelin::provider::mcp::pool
