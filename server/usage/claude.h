// Claude Code's plan usage as its stream reports it live.
#pragma once

#include <vector>

#include "base/json.h"
#include "usage/types.h"

namespace quorbelin::usage::claude {

// The plan windows Claude reports, in the order they are shown: the key of each in the usage
// answer and the live event, and its label.
struct WindowKey {
  const char* key;
  const char* label;
};
inline constexpr WindowKey kWindows[] = {{"five_hour", "Session (5h)"},
                                         {"seven_day", "Weekly"},
                                         {"seven_day_opus", "Weekly · Opus"},
                                         {"seven_day_sonnet", "Weekly · Sonnet"}};

// The windows of a "rate_limit_event" line's "rate_limit_info" value, in the fixed order
// "Session (5h)", "Weekly", "Weekly · Opus", "Weekly · Sonnet": each present with a numeric
// utilization (a fraction of 1), its reset time when given in whole seconds. Empty when the value
// holds none of them.
std::vector<types::UsageWindow> windows_from_event(const Json& rate_limit_info);

}  // namespace quorbelin::usage::claude
