// Feeds arbitrary text, as one output line of the Antigravity CLI, to its parser, under a plain
// message and under a goal command. Nothing may crash; every item is one the parser makes, with a
// non-empty session id and objective, tool ids of the "step-" form, kept tool output within its
// byte limit and usage whose parts add up.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fault.h"
#include "provider/antigravity/antigravity.h"

namespace {

using namespace quorbelin;
using provider::parsed::Parsed;
namespace events = orchestration::output::events;

void check(const Parsed& item) {
  if (auto* s = item.get_if<Parsed::SessionId>()) {
    if (s->id.empty()) fault("empty session id", "");
  } else if (auto* g = item.get_if<Parsed::Goal>()) {
    auto* objective = std::get_if<provider::parsed::NewObjective>(&g->update);
    if (!objective || objective->objective.empty() || objective->count) fault("goal of another kind", "");
  } else if (auto* e = item.get_if<Parsed::Event>()) {
    if (auto* started = std::get_if<events::ToolStarted>(&e->event)) {
      if (!started->tool.id.starts_with("step-")) fault("tool id without step-", started->tool.id);
    } else if (auto* finished = std::get_if<events::ToolFinished>(&e->event)) {
      if (!finished->tool_id.starts_with("step-")) fault("tool id without step-", finished->tool_id);
      if (finished->output && finished->output->size() > provider::parsed::kToolOutputMax) fault("output too long", "");
    } else if (auto* text = std::get_if<events::TextDelta>(&e->event)) {
      if (text->text.empty()) fault("empty text delta", "");
    } else {
      fault("an event the parser never makes", "");
    }
  } else if (auto* u = item.get_if<Parsed::Usage>()) {
    if (u->input + u->cache_read < u->input || (u->context >= u->cache_read && u->input + u->cache_read != u->context))
      fault("usage parts do not add up to the context", "");
  } else if (!item.get_if<Parsed::Failed>()) {
    fault("an item the parser never makes", "");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto line = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!line) return 0;
  provider::spec::TurnSpec spec;
  spec.root = "/work/project";
  for (std::string_view prompt : {"hello", " /goal ship it "}) {
    spec.prompt = prompt;
    for (const Parsed& item : provider::antigravity::parse(*line, spec, "m")) check(item);
  }
  return 0;
}
