// Feeds arbitrary text, as the lines of an OpenCode server's event stream, to the bridge's relay,
// and as a reply body to the bridge's reply reader. Nothing may crash; only events of the turn's
// session are relayed; the turn loop hears of an ended execution only for such an event; a
// compaction is asked for at most once until its end is reported.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fault.h"
#include "provider/opencode/bridge/bridge.h"

namespace {

using namespace quorbelin;
namespace bridge = provider::opencode::bridge;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  int asked = 0;
  bool running = false;
  bridge::Relay relay("ses_1", 1000, [&]() -> Status {
    if (running) fault("a second compaction while one runs", text);
    ++asked;
    if (asked % 2 == 0) return fail("refused");
    running = true;
    return {};
  });
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto out = relay.line(text.substr(start, end - start));
    for (const auto& msg : out.before)
      if (auto* c = std::get_if<bridge::Msg::Compacting>(&msg.value); c && !c->running) running = false;
    if (!out.event && !out.after.empty()) fault("a message without its event", text.substr(start, end - start));
    if (out.event) {
      const Json& d = (*out.event)["data"];
      bool mine = (d.contains("sessionID") && d["sessionID"] == "ses_1") ||
                  (d.contains("form") && d["form"].is_object() && d["form"].contains("sessionID") &&
                   d["form"]["sessionID"] == "ses_1");
      if (!mine) fault("an event of another session relayed", text.substr(start, end - start));
      (void)json::write(*out.event);
    }
    start = end + 1;
  }
  long status = size > 0 ? 100 + static_cast<uint8_t>(text[0]) * 2 : 200;
  auto reply = bridge::read("/api/x", {std::nullopt, status, std::string(text)});
  if (!reply && reply.error().find('\n') != std::string::npos && status >= 200 && status <= 299)
    fault("a refusal of a success status spans lines", reply.error());
  return 0;
}
