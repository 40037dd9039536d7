/*
 * Tells the JSON reader and writer how the permission settings are laid out. Each description ties
 * JSON keys to struct members, nested from the whole settings through a scope to a single rule.
 */
#include "settings/standins.h"

#include "base/record.h"

namespace quorbelin::json {
using namespace settings::standin;

template <>
struct RecordInfo<PermissionRule> {
  static constexpr std::string_view name = "PermissionRule";
  // All four keys must be present: a rule without "pattern" makes the whole settings record
  // unreadable.
  static constexpr auto fields = std::make_tuple(
      required("id", &PermissionRule::id), required("kind", &PermissionRule::kind),
      required("pattern", &PermissionRule::pattern), required("effect", &PermissionRule::effect));
};
template <>
struct RecordInfo<ScopeRules> {
  static constexpr std::string_view name = "ScopeRules";
  static constexpr auto fields =
      std::make_tuple(field("defaults", &ScopeRules::defaults), field("rules", &ScopeRules::rules));
};
template <>
struct RecordInfo<PermissionSettings> {
  using P = PermissionSettings;
  static constexpr std::string_view name = "PermissionSettings";
  // These keys may be missing and then keep their defaults; their order here is the order written.
  static constexpr auto fields =
      std::make_tuple(field("everywhere", &P::everywhere), field("chats", &P::chats),
                      field("projects", &P::projects), field("seeded", &P::seeded));
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DEF(quorbelin::settings::standin::PermissionRule);
QUORBELIN_RECORD_DEF(quorbelin::settings::standin::ScopeRules);
QUORBELIN_RECORD_DEF(quorbelin::settings::standin::PermissionSettings);
