// The usage figures of an agent's plan, as the interface shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/codec.h"

namespace quorbelin::usage::types {

// One limit window of a plan ("Session (5h)", "Weekly", ...).
struct UsageWindow {
  std::string label;
  double used_percent = 0;
  std::optional<uint64_t> resets_at;  // milliseconds since the epoch; none when unknown
  bool operator==(const UsageWindow&) const = default;
};

}  // namespace quorbelin::usage::types

QUORBELIN_RECORD_DECL(quorbelin::usage::types::UsageWindow);
