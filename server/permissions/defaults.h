// The built-in command rules, and adding them once to a person's rules.
#pragma once

#include <vector>

#include "permissions/types.h"

namespace quorbelin::permissions::defaults {

// The 26 built-in command rules: read-only programs allowed, then programs that destroy or publish
// asked for. Ids are "default:" followed by the pattern.
std::vector<types::PermissionRule> default_rules();

// Appends the built-in rules to the everywhere scope once: when `seeded` is false it becomes true
// and the rules go after the person's own; a section already seeded is left alone, so built-in
// rules the person removed stay removed.
void seed(types::PermissionSettings& settings);

}  // namespace quorbelin::permissions::defaults
