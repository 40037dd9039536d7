// Feeds arbitrary text, as one event line of the OpenCode bridge, to the bridge event parser, and
// answers every approval request it yields. Nothing may crash; no session id is empty; question
// ids are "q0", "q1", ... in order; every answer is one line of JSON naming a known input type.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fault.h"
#include "provider/opencode/protocol.h"
#include "provider/opencode/serve.h"

namespace {

using namespace quorbelin;
using provider::parsed::Parsed;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto event = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!event) return 0;
  provider::spec::TurnSpec spec;
  spec.root = "/work/project";
  spec.opencode_major = 2;
  for (const Parsed& item : provider::opencode::serve::parse_serve(*event, spec, "m")) {
    if (auto* s = item.get_if<Parsed::SessionId>(); s && s->id.empty()) fault("empty session id", "");
    auto* request = item.get_if<Parsed::ApprovalRequest>();
    if (!request) continue;
    if (request->reply_context.value("kind", "") == "question")
      for (size_t i = 0; i < request->questions.size(); ++i)
        if (request->questions[i].id != fmt::format("q{}", i)) fault("question id", request->questions[i].id);
    threads::messages::Answers answers;
    for (const auto& q : request->questions) answers[q.id] = {"a", "b"};
    for (bool allowed : {true, false}) {
      std::string line = provider::opencode::serve::approval_reply(request->reply_context, allowed, answers);
      auto back = json::parse(line);
      if (!back || line.find('\n') != std::string::npos) fault("answer not one JSON line", line);
      if (!provider::opencode::bridge::input_kind(*back)) fault("answer of no input type", line);
    }
  }
  return 0;
}
