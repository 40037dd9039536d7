/*
 * Turns a live rate-limit report into usage windows. It walks the fixed key table instead of the
 * JSON, so the order never depends on the input and unknown keys are dropped; a malformed window
 * is skipped without losing the others.
 */
#include "usage/claude.h"

#include <nlohmann/json.hpp>

namespace quorbelin::usage::claude {

std::vector<types::UsageWindow> windows_from_event(const Json& rate_limit_info) {
  std::vector<types::UsageWindow> out;
  if (!rate_limit_info.is_object()) return out;
  auto windows = rate_limit_info.find("unifiedWindows");
  if (windows == rate_limit_info.end() || !windows->is_object()) return out;
  for (const auto& [key, label] : kWindows) {
    auto window = windows->find(key);
    if (window == windows->end() || !window->is_object()) continue;
    auto utilization = window->find("utilization");
    if (utilization == window->end() || !utilization->is_number()) continue;
    // The event gives a fraction, the record a percentage: 0.42 becomes 42.
    types::UsageWindow w{label, utilization->get<double>() * 100, std::nullopt};
    auto resets = window->find("resetsAt");
    // Seconds become milliseconds; a fractional or negative time leaves the reset unset.
    if (resets != window->end() && resets->is_number_unsigned())
      w.resets_at = resets->get<uint64_t>() * 1000;
    else if (resets != window->end() && resets->is_number_integer() && resets->get<int64_t>() >= 0)
      w.resets_at = static_cast<uint64_t>(resets->get<int64_t>()) * 1000;
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace quorbelin::usage::claude
