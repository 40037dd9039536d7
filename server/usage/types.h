// The usage figures of an agent's plan, as the interface shows them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/codec.h"
#include "provider/types/kind.h"

namespace quorbelin::usage::types {

// One limit window of a plan ("Session (5h)", "Weekly", ...).
struct UsageWindow {
  std::string label;
  double used_percent = 0;
  std::optional<uint64_t> resets_at;  // milliseconds since the epoch; none when unknown
  bool operator==(const UsageWindow&) const = default;
};

// The plan usage of one agent kind: the answer the interface gets. Every key is written, an absent
// value as null, so the page never has to tell a missing key from an unknown value.
struct ProviderUsage {
  provider::types::AgentKind kind = provider::types::AgentKind::Claude;
  std::optional<std::string> plan;
  std::vector<UsageWindow> windows;  // in the order the source gave them
  // Why there are no figures, or why the figures shown are old.
  std::optional<std::string> error;
  std::optional<uint64_t> updated_at;  // when the figures were taken, ms since the epoch
  // After the usage service refused a check: the earliest next check, ms since the epoch.
  std::optional<uint64_t> retry_at;
  bool operator==(const ProviderUsage&) const = default;
};

// The record a fetcher starts from: the kind and nothing else.
inline ProviderUsage base_record(provider::types::AgentKind kind) { return ProviderUsage{.kind = kind}; }

// Why a fetch brought no figures. Only a refusal by the usage service carries a wait.
struct UsageFailure {
  std::string message;
  std::optional<std::chrono::seconds> retry_after;
  bool operator==(const UsageFailure&) const = default;
};

}  // namespace quorbelin::usage::types

QUORBELIN_RECORD_DECL(quorbelin::usage::types::UsageWindow);
QUORBELIN_RECORD_DECL(quorbelin::usage::types::ProviderUsage);
