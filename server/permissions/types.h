// The permission rule model: kinds of guarded action, what a rule does, where a rule lives, and
// references to rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/codec.h"

namespace quorbelin::permissions::types {

// The kinds of guarded action, in the order in which a scope's defaults are written.
enum class PermissionKind : uint8_t { Edit, Command, Folder, Web, Mcp, Screen };

enum class Effect : uint8_t { Allow, Ask, Deny };

// Where a rule lives: everywhere, the chats that belong to no project, or one project.
struct PermissionScope {
  enum class Type : uint8_t { Everywhere, Chats, Project };
  Type type = Type::Everywhere;
  std::string project_id;  // only for Type::Project

  static PermissionScope everywhere() { return {}; }
  static PermissionScope chats() { return {Type::Chats, {}}; }
  static PermissionScope project(std::string id) { return {Type::Project, std::move(id)}; }
  bool operator==(const PermissionScope&) const = default;
};

// A rule by its id within a scope, or without an id the scope itself (its default settled it).
struct RuleRef {
  PermissionScope scope;
  std::optional<std::string> rule_id;
  bool operator==(const RuleRef&) const = default;
};

}  // namespace quorbelin::permissions::types

namespace quorbelin::json {
template <>
struct EnumInfo<permissions::types::PermissionKind> {
  using K = permissions::types::PermissionKind;
  static constexpr std::array<EnumName<K>, 6> names{{{K::Edit, "edit", "Edit"},
                                                     {K::Command, "command", "Command"},
                                                     {K::Folder, "folder", "Folder"},
                                                     {K::Web, "web", "Web"},
                                                     {K::Mcp, "mcp", "Mcp"},
                                                     {K::Screen, "screen", "Screen"}}};
};
template <>
struct EnumInfo<permissions::types::Effect> {
  using E = permissions::types::Effect;
  static constexpr std::array<EnumName<E>, 3> names{
      {{E::Allow, "allow", "Allow"}, {E::Ask, "ask", "Ask"}, {E::Deny, "deny", "Deny"}}};
};
template <>
struct EnumInfo<permissions::types::PermissionScope::Type> {
  using T = permissions::types::PermissionScope::Type;
  static constexpr std::array<EnumName<T>, 3> names{
      {{T::Everywhere, "everywhere", "Everywhere"}, {T::Chats, "chats", "Chats"}, {T::Project, "project", "Project"}}};
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DECL(quorbelin::permissions::types::PermissionScope);
QUORBELIN_RECORD_DECL(quorbelin::permissions::types::RuleRef);
