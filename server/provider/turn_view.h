// The read-only view of a turn that every provider operation reads: its arguments, environment,
// first input, hooks and the parsing of its output. Every field borrows from the turn it describes
// (the runner's record of the turn, which outlives every use of the view): nothing is copied and
// nothing is changed through it. Two views of one turn hold equal values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.h"
#include "permissions/decide.h"
#include "plugins/agent_hooks.h"
#include "threads/messages.h"
#include "threads/types.h"

namespace quorbelin::provider::spec {

// One attached picture prepared for an agent.
struct Image {
  std::string media_type;  // "image/png", "image/jpeg", "image/gif" or "image/webp"
  std::string data;        // the file's bytes in standard Base64 with padding
  bool operator==(const Image&) const = default;
};

struct TurnSpec {
  std::optional<std::string_view> session;  // the agent's session to resume
  std::optional<std::string_view> model;
  std::optional<std::string_view> vision_model;  // describes images for models that cannot see
  std::optional<std::string_view> effort;
  std::optional<std::string_view> instructions;
  std::optional<std::string_view> skills_folder;  // where the skills were mirrored for this kind
  std::string_view root;                          // the folder the agent works in
  std::string_view thread_id;
  // The turn's own relay file, which the MCP proxies named in its arguments read.
  std::optional<std::string_view> relay_file;
  std::string_view prompt;
  std::span<const threads::messages::Attachment> attachments;
  std::span<const Image> images;
  std::span<const permissions::decide::Guarded> guarded;
  std::span<const agents::Agent> agents;
  std::span<const plugins::agent_hooks::AgentHook> hooks;
  // The thread's own window, else the settings' for its kind (settings::effective_compact_window).
  uint64_t compaction_window = 0;
  threads::types::AccessMode access_mode = threads::types::AccessMode::Supervised;
  bool plan_mode = false;
  // The OpenCode program's major version, read once when the turn started: it decides the turn's
  // mode (2 and up through the bridge) for every argument, input and output line, so that a
  // program replaced during the turn changes only the next one.
  uint32_t opencode_major = 1;
  // Codex: the paths of the file changes announced so far in the turn, by item id, which the
  // approval of a change names (its request carries only the item id). Kept by the output reader.
  const std::map<std::string, std::vector<std::string>, std::less<>>* file_changes = nullptr;

  // Field by field, lists by their elements.
  bool operator==(const TurnSpec& o) const {
    return session == o.session && model == o.model && vision_model == o.vision_model && effort == o.effort &&
           instructions == o.instructions && skills_folder == o.skills_folder && root == o.root &&
           thread_id == o.thread_id && relay_file == o.relay_file && prompt == o.prompt && std::ranges::equal(attachments, o.attachments) &&
           std::ranges::equal(images, o.images) && std::ranges::equal(guarded, o.guarded) &&
           std::ranges::equal(agents, o.agents) && std::ranges::equal(hooks, o.hooks) &&
           compaction_window == o.compaction_window && access_mode == o.access_mode && plan_mode == o.plan_mode &&
           opencode_major == o.opencode_major && file_changes == o.file_changes;
  }
};

// A view of an optional text the turn owns.
inline std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace quorbelin::provider::spec
