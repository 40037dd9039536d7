// Feeds arbitrary bytes to the fake model service's script reader and, as a request body, to its
// request readers. A script that reads must turn into well-formed replies in every API's shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fake/reply.h"

using namespace quorbelin;
using namespace quorbelin::fake_model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Request request;
  if (auto body = json::parse(text)) request.body = std::move(*body);
  request.api = Api::Chat;
  (void)request.tool_results();
  (void)request.has_tools();
  auto script = parse_script(text);
  if (!script) return 0;
  // A rule that is not used up answers every time: a few replies are enough.
  for (int i = 0; i < 8; ++i) {
    auto reply = script->take(request);
    if (!reply) break;
    for (Api api : kApis) {
      for (const auto& event : stream_events(api, *reply, request.body, 1))
        if (event.data != "[DONE]" && !json::parse(event.data)) std::abort();
      (void)json::write(whole_body(api, *reply, request.body, 1));
      (void)json::write(error_body(api, reply->status, reply->error_message));
    }
  }
  return 0;
}
