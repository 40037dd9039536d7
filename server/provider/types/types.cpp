/*
 * Ties the provider records to their JSON form, each through a table that pairs a key with a
 * struct member. A read fails when a required key is missing; the other keys belong to optional
 * members, which stay empty. The order of a table is the order in which its keys are written.
 * Specialisations must stand before any code that uses them, so the macros come last.
 */
#include "provider/types/types.h"

#include "base/record.h"

namespace quorbelin::json {
using namespace provider::types;

template <>
struct RecordInfo<ProviderSlashCommand> {
  static constexpr std::string_view name = "ProviderSlashCommand";
  static constexpr auto fields = std::make_tuple(required("name", &ProviderSlashCommand::name),
                                                 field("description", &ProviderSlashCommand::description));
};

// Absent values are written as null throughout: the interface reads every key.
template <>
struct RecordInfo<ModelOption> {
  static constexpr std::string_view name = "ModelOption";
  // An absent efforts list is written as null and an empty one as [], so the two stay distinct. A
  // missing "id" is no error, because the "Default" entry has none.
  static constexpr auto fields = std::make_tuple(
      field("id", &ModelOption::id), required("label", &ModelOption::label),
      field("defaultModel", &ModelOption::default_model), required("isLegacy", &ModelOption::is_legacy),
      field("efforts", &ModelOption::efforts), field("contextWindow", &ModelOption::context_window));
};

// Three states must survive here: "enabled" is true, false or null, and null does not mean false.
template <>
struct RecordInfo<ClaudeFeature> {
  static constexpr std::string_view name = "ClaudeFeature";
  static constexpr auto fields = std::make_tuple(required("name", &ClaudeFeature::name),
                                                 required("value", &ClaudeFeature::value),
                                                 field("enabled", &ClaudeFeature::enabled));
};

// Unlike in ModelOption, "efforts" is required: a model without any carries [], not a missing key.
template <>
struct RecordInfo<ClaudeModel> {
  static constexpr std::string_view name = "ClaudeModel";
  static constexpr auto fields = std::make_tuple(
      required("id", &ClaudeModel::id), required("name", &ClaudeModel::name),
      field("contextWindow", &ClaudeModel::context_window), required("efforts", &ClaudeModel::efforts),
      required("fastMode", &ClaudeModel::fast_mode), required("legacy", &ClaudeModel::legacy));
};

// The nested lists go through the two tables above, so renaming a key there changes this record's
// JSON too.
template <>
struct RecordInfo<ClaudeInfo> {
  static constexpr std::string_view name = "ClaudeInfo";
  static constexpr auto fields = std::make_tuple(required("path", &ClaudeInfo::path),
                                                 required("version", &ClaudeInfo::version),
                                                 required("features", &ClaudeInfo::features),
                                                 required("models", &ClaudeInfo::models));
};

// "enabled" is required here, so the member's default of false never stands in for a missing key.
template <>
struct RecordInfo<CodexFeature> {
  static constexpr std::string_view name = "CodexFeature";
  static constexpr auto fields = std::make_tuple(required("name", &CodexFeature::name),
                                                 required("stage", &CodexFeature::stage),
                                                 required("enabled", &CodexFeature::enabled));
};

template <>
struct RecordInfo<CodexModel> {
  static constexpr std::string_view name = "CodexModel";
  static constexpr auto fields = std::make_tuple(
      required("slug", &CodexModel::slug), required("displayName", &CodexModel::display_name),
      field("contextWindow", &CodexModel::context_window), required("efforts", &CodexModel::efforts),
      required("speedTiers", &CodexModel::speed_tiers), field("multiAgent", &CodexModel::multi_agent),
      required("listed", &CodexModel::listed));
};

// The same four keys as ClaudeInfo, and the record name is not written, so a reader must already
// know which of the two it holds.
template <>
struct RecordInfo<CodexInfo> {
  static constexpr std::string_view name = "CodexInfo";
  static constexpr auto fields = std::make_tuple(required("path", &CodexInfo::path),
                                                 required("version", &CodexInfo::version),
                                                 required("features", &CodexInfo::features),
                                                 required("models", &CodexInfo::models));
};

// The kind goes through the enum's spellings: "gemini" is read but comes back as "antigravity".
// "detail" must be present even when there is nothing to say, as an empty string.
template <>
struct RecordInfo<AgentStatus> {
  static constexpr std::string_view name = "AgentStatus";
  static constexpr auto fields = std::make_tuple(
      required("kind", &AgentStatus::kind), required("installed", &AgentStatus::installed),
      field("version", &AgentStatus::version), required("signedIn", &AgentStatus::signed_in),
      required("detail", &AgentStatus::detail));
};

}  // namespace quorbelin::json

// One line for each record the header declares with the matching macro; a new record needs both.
QUORBELIN_RECORD_DEF(quorbelin::provider::types::ProviderSlashCommand);
QUORBELIN_RECORD_DEF(quorbelin::provider::types::ModelOption);
QUORBELIN_RECORD_DEF(quorbelin::provider::types::ClaudeFeature);
QUORBELIN_RECORD_DEF(quorbelin::provider::types::ClaudeModel);
QUORBELIN_RECORD_DEF(quorbelin::provider::types::ClaudeInfo);
QUORBELIN_RECORD_DEF(quorbelin::provider::types::CodexFeature);
QUORBELIN_RECORD_DEF(quorbelin::provider::types::CodexModel);
QUORBELIN_RECORD_DEF(quorbelin::provider::types::CodexInfo);
QUORBELIN_RECORD_DEF(quorbelin::provider::types::AgentStatus);
