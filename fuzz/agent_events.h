// The checks every agent parser's events must pass, whatever the input: a tool's summary stays on
// one line within its length, and kept tool output within its byte limit.
#pragma once

#include <string>
#include <variant>

#include "base/utf8.h"
#include "fault.h"
#include "provider/parsed.h"

inline void check_event(const quorbelin::orchestration::output::events::AgentEvent& event) {
  namespace events = quorbelin::orchestration::output::events;
  namespace parsed = quorbelin::provider::parsed;
  if (auto* started = std::get_if<events::ToolStarted>(&event)) {
    if (started->tool.summary.find('\n') != std::string::npos) fault("summary not on one line", started->tool.summary);
    if (quorbelin::utf8::count_chars(started->tool.summary) > parsed::kOneLineMax) fault("summary too long", "");
  } else if (auto* finished = std::get_if<events::ToolFinished>(&event)) {
    if (finished->output && finished->output->size() > parsed::kToolOutputMax) fault("output too long", "");
  }
}
