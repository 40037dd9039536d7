// Feeds arbitrary bytes to the fake model service's script reader and, as a request body, to its
// request readers. A script that reads must turn into well-formed replies in every API's shape, and
// its scripted lines must go out as they were written.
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
    // A script may ask for a hundred thousand pieces; their forms are the same as for a few.
    if (reply->text.size() > 1000) reply->text.resize(1000);
    for (Api api : kApis) {
      for (const auto& event : stream_events(api, *reply, request.body, 1))
        if (event.data != "[DONE]" && !json::parse(event.data)) std::abort();
      auto pieces = stream_pieces(api, *reply, request.body, 1);
      if (!reply->raw_lines.empty()) {
        if (pieces.size() != reply->raw_lines.size()) std::abort();
        for (size_t j = 0; j < pieces.size(); ++j) {
          const auto& line = reply->raw_lines[j];
          if (pieces[j].bytes != (line.text ? *line.text + reply->line_end : "")) std::abort();
        }
      }
      (void)json::write(whole_body(api, *reply, request.body, 1));
      (void)json::write(error_body(api, reply->status, reply->error_message));
    }
  }
  return 0;
}
