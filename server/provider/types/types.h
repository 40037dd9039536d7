// The agent back-ends and the small records through which the interface learns about them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/codec.h"
#include "provider/types/kind.h"

namespace quorbelin::provider::types {

// A slash command an agent offers in a thread.
struct ProviderSlashCommand {
  std::string name;
  std::optional<std::string> description;
  bool operator==(const ProviderSlashCommand&) const = default;
};

// One entry of a model picker. The synthetic "Default" entry has no id and may name the model the
// agent program itself is configured to use.
struct ModelOption {
  std::optional<std::string> id;
  std::string label;
  std::optional<std::string> default_model;
  bool is_legacy = false;
  std::optional<std::vector<std::string>> efforts;
  std::optional<uint64_t> context_window;
  bool operator==(const ModelOption&) const = default;
};

// What the Claude Code program reports about itself for the settings screen.
struct ClaudeFeature {
  std::string name;
  std::string value;
  std::optional<bool> enabled;  // none when the program does not say
  bool operator==(const ClaudeFeature&) const = default;
};

struct ClaudeModel {
  std::string id;
  std::string name;
  std::optional<uint64_t> context_window;
  std::vector<std::string> efforts;
  bool fast_mode = false;
  bool legacy = false;
  bool operator==(const ClaudeModel&) const = default;
};

struct ClaudeInfo {
  std::string path;
  std::string version;
  std::vector<ClaudeFeature> features;
  std::vector<ClaudeModel> models;
  bool operator==(const ClaudeInfo&) const = default;
};

// What the Codex program reports about itself for the settings screen.
struct CodexFeature {
  std::string name;
  std::string stage;  // the maturity stage Codex gives the feature
  bool enabled = false;
  bool operator==(const CodexFeature&) const = default;
};

struct CodexModel {
  std::string slug;
  std::string display_name;
  std::optional<uint64_t> context_window;
  std::vector<std::string> efforts;
  std::vector<std::string> speed_tiers;
  std::optional<std::string> multi_agent;
  bool listed = false;
  bool operator==(const CodexModel&) const = default;
};

struct CodexInfo {
  std::string path;
  std::string version;
  std::vector<CodexFeature> features;
  std::vector<CodexModel> models;
  bool operator==(const CodexInfo&) const = default;
};

// The result of looking for one agent program.
struct AgentStatus {
  AgentKind kind = AgentKind::Claude;
  bool installed = false;
  std::optional<std::string> version;
  bool signed_in = false;
  std::string detail;  // the sign-in note, or why the program cannot be used ("Not installed")
  bool operator==(const AgentStatus&) const = default;
};

}  // namespace quorbelin::provider::types

QUORBELIN_RECORD_DECL(quorbelin::provider::types::ProviderSlashCommand);
QUORBELIN_RECORD_DECL(quorbelin::provider::types::ModelOption);
QUORBELIN_RECORD_DECL(quorbelin::provider::types::ClaudeFeature);
QUORBELIN_RECORD_DECL(quorbelin::provider::types::ClaudeModel);
QUORBELIN_RECORD_DECL(quorbelin::provider::types::ClaudeInfo);
QUORBELIN_RECORD_DECL(quorbelin::provider::types::CodexFeature);
QUORBELIN_RECORD_DECL(quorbelin::provider::types::CodexModel);
QUORBELIN_RECORD_DECL(quorbelin::provider::types::CodexInfo);
QUORBELIN_RECORD_DECL(quorbelin::provider::types::AgentStatus);
