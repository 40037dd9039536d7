#include "permissions/types.h"

#include "base/record.h"

namespace quorbelin::permissions::types {
namespace {
// The tagged form as read. "projectId" is required by the project scope; the other two scopes
// accept it only as missing or null.
struct EverywhereForm {
  std::optional<std::nullptr_t> project_id;
};
struct ChatsForm {
  std::optional<std::nullptr_t> project_id;
};
struct ProjectForm {
  std::string project_id;
};
using ScopeForm = std::variant<EverywhereForm, ChatsForm, ProjectForm>;
}  // namespace
}  // namespace quorbelin::permissions::types

namespace quorbelin::json {
using namespace permissions::types;

template <>
struct RecordInfo<EverywhereForm> {
  static constexpr std::string_view name = "Everywhere";
  static constexpr auto fields = std::make_tuple(skip_none("projectId", &EverywhereForm::project_id));
};
template <>
struct RecordInfo<ChatsForm> {
  static constexpr std::string_view name = "Chats";
  static constexpr auto fields = std::make_tuple(skip_none("projectId", &ChatsForm::project_id));
};
template <>
struct RecordInfo<ProjectForm> {
  static constexpr std::string_view name = "Project";
  static constexpr auto fields = std::make_tuple(required("projectId", &ProjectForm::project_id));
};
template <>
struct UnionInfo<ScopeForm> {
  static constexpr std::string_view name = "PermissionScope";
  static constexpr std::string_view tag_key = "type";
  static constexpr std::array<std::string_view, 3> tags{"everywhere", "chats", "project"};
};

template <>
struct RecordInfo<PermissionScope> {
  using form = ScopeForm;
  static void write(Sink& s, const PermissionScope& scope) {
    s.begin_object();
    s.key("type");
    s.string(json_name(scope.type));
    if (scope.type == PermissionScope::Type::Project) s.key("projectId"), s.string(scope.project_id);
    s.end_object();
  }
  static bool read(const Json& j, PermissionScope& out, std::string& err) {
    ScopeForm form;
    if (!read_union(j, form, err)) return false;
    if (std::holds_alternative<EverywhereForm>(form)) {
      out = PermissionScope::everywhere();
    } else if (std::holds_alternative<ChatsForm>(form)) {
      out = PermissionScope::chats();
    } else {
      out = PermissionScope::project(std::move(std::get<ProjectForm>(form).project_id));
    }
    return true;
  }
};

template <>
struct RecordInfo<RuleRef> {
  static constexpr std::string_view name = "RuleRef";
  static constexpr auto fields =
      std::make_tuple(required("scope", &RuleRef::scope), skip_none("ruleId", &RuleRef::rule_id));
};

template <>
struct RecordInfo<PermissionRule> {
  static constexpr std::string_view name = "PermissionRule";
  static constexpr auto fields =
      std::make_tuple(required("id", &PermissionRule::id), required("kind", &PermissionRule::kind),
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
  static constexpr std::string_view name = "PermissionSettings";
  static constexpr auto fields = std::make_tuple(
      field("everywhere", &PermissionSettings::everywhere), field("chats", &PermissionSettings::chats),
      field("projects", &PermissionSettings::projects), field("seeded", &PermissionSettings::seeded));
};
}  // namespace quorbelin::json

namespace quorbelin::permissions::types {

std::string diagnostic(const RuleRef& ref) {
  std::string scope;
  switch (ref.scope.type) {
    case PermissionScope::Type::Everywhere:
      scope = "Everywhere";
      break;
    case PermissionScope::Type::Chats:
      scope = "Chats";
      break;
    case PermissionScope::Type::Project:
      scope = fmt::format("Project({:?})", ref.scope.project_id);
      break;
  }
  std::string rule = ref.rule_id ? fmt::format("Some({:?})", *ref.rule_id) : "None";
  return fmt::format("RuleRef {{ scope: {}, rule_id: {} }}", scope, rule);
}

}  // namespace quorbelin::permissions::types

QUORBELIN_RECORD_DEF(quorbelin::permissions::types::PermissionScope);
QUORBELIN_RECORD_DEF(quorbelin::permissions::types::RuleRef);
QUORBELIN_RECORD_DEF(quorbelin::permissions::types::PermissionRule);
QUORBELIN_RECORD_DEF(quorbelin::permissions::types::ScopeRules);
QUORBELIN_RECORD_DEF(quorbelin::permissions::types::PermissionSettings);
