// Feeds arbitrary text, as one output line of the OpenCode program in its run mode, to the run-mode
// parser. Nothing may crash; every item is one the run mode makes, summaries stay on one line, kept
// tool output within its byte limit, and no session id is empty.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fault.h"
#include "base/utf8.h"
#include "provider/opencode/run.h"

namespace {

using namespace quorbelin;
using provider::parsed::Parsed;
namespace events = orchestration::output::events;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto line = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!line) return 0;
  provider::spec::TurnSpec spec;
  spec.root = "/work/project";
  spec.session = "ses_1";
  for (const Parsed& item : provider::opencode::run::parse(*line, spec, "m")) {
    if (auto* s = item.get_if<Parsed::SessionId>()) {
      if (s->id.empty() || s->id == "ses_1") fault("session id kept that names nothing new", "");
    } else if (auto* e = item.get_if<Parsed::Event>()) {
      if (auto* started = std::get_if<events::ToolStarted>(&e->event)) {
        if (started->tool.summary.find('\n') != std::string::npos) fault("summary not on one line", "");
        if (utf8::count_chars(started->tool.summary) > provider::parsed::kOneLineMax) fault("summary too long", "");
      } else if (auto* finished = std::get_if<events::ToolFinished>(&e->event)) {
        if (finished->output && finished->output->size() > provider::parsed::kToolOutputMax) fault("output too long", "");
      }
    } else if (!item.get_if<Parsed::Usage>() && !item.get_if<Parsed::Failed>()) {
      fault("an item the run mode never makes", "");
    }
  }
  return 0;
}
