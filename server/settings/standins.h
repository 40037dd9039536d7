// A stand-in for a record that the permissions module owns and that has not landed yet: the
// permission rules. It has the JSON form of its owner; settings.h names it only through the alias
// `PermissionSettings`, so replacing it is a change of that alias and the removal of this file.
// TODO(settings): replace when permissions::types::PermissionSettings lands.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/codec.h"
#include "permissions/types.h"

namespace quorbelin::settings::standin {

struct PermissionRule {
  std::string id;
  permissions::types::PermissionKind kind = permissions::types::PermissionKind::Edit;
  std::string pattern;
  permissions::types::Effect effect = permissions::types::Effect::Allow;
  bool operator==(const PermissionRule&) const = default;
};

struct ScopeRules {
  std::map<permissions::types::PermissionKind, permissions::types::Effect> defaults;
  std::vector<PermissionRule> rules;
  bool operator==(const ScopeRules&) const = default;
};

struct PermissionSettings {
  ScopeRules everywhere;
  ScopeRules chats;
  std::map<std::string, ScopeRules> projects;
  bool seeded = false;
  bool operator==(const PermissionSettings&) const = default;
};

}  // namespace quorbelin::settings::standin

QUORBELIN_RECORD_DECL(quorbelin::settings::standin::PermissionRule);
QUORBELIN_RECORD_DECL(quorbelin::settings::standin::ScopeRules);
QUORBELIN_RECORD_DECL(quorbelin::settings::standin::PermissionSettings);
