// The agent back-ends and the small records through which the interface learns about them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/codec.h"
#include "provider/kind.h"

namespace quorbelin::provider::types {

// A slash command an agent offers in a thread.
struct ProviderSlashCommand {
  std::string name;
  std::optional<std::string> description;
  bool operator==(const ProviderSlashCommand&) const = default;
};

}  // namespace quorbelin::provider::types

QUORBELIN_RECORD_DECL(quorbelin::provider::types::ProviderSlashCommand);
