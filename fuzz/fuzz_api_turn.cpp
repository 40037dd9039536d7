// Feeds arbitrary text, as one event line of the built-in agent's bridge, to its event parser, and
// answers every request it yields. Nothing may crash; nothing is allowed before the person or the
// permission rules saw it; no session id is empty; every request value is {"id": ...}; every
// answer is one line of JSON.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_events.h"
#include "fault.h"
#include "provider/api/turn.h"

namespace {

using namespace quorbelin;
using provider::parsed::Parsed;

void check_line(const std::string& line) {
  auto back = json::parse(line);
  if (!back || !back->is_object() || line.find('\n') != std::string::npos) fault("answer not one JSON line", line);
}

void check_request(const Json& request) {
  if (!request.is_object() || request.size() != 1 || !request.contains("id")) fault("request value", json::write(request));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto event = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!event) return 0;
  namespace turn = provider::api::turn;
  for (const Parsed& item : turn::parse(*event, "m")) {
    if (auto* e = item.get_if<Parsed::Event>()) check_event(e->event);
    if (item.get_if<Parsed::Reply>()) fault("answered without asking", json::write(*event));
    if (auto* s = item.get_if<Parsed::SessionId>(); s && s->id.empty()) fault("empty session id", "");
    if (auto* call = item.get_if<Parsed::McpCall>()) {
      check_line(turn::mcp_reply(call->request_id, std::string("out")));
      check_line(turn::mcp_reply(call->request_id, fail(std::string("err"))));
    }
    if (auto* unasked = item.get_if<Parsed::UnaskedApproval>()) {
      check_request(unasked->reply_context);
      for (const auto& r : unasked->target.resources)
        if (r.find_first_not_of(" \t\r\n") == std::string::npos) fault("blank resource", r);
      check_line(turn::approval_reply(unasked->reply_context, true, {}));
    }
    if (auto* request = item.get_if<Parsed::ApprovalRequest>()) {
      check_request(request->reply_context);
      threads::messages::Answers answers;
      for (const auto& q : request->questions) answers[q.id] = {"a", "b"};
      for (bool allowed : {true, false}) check_line(turn::approval_reply(request->reply_context, allowed, answers));
    }
  }
  return 0;
}
