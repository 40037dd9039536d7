// The permission decision: one request judged against the person's rule scopes and defaults, the
// summaries that configure an agent program at launch, one-shot grants, and the rule patterns an
// approval card suggests.
//
// Every function takes what it needs as plain values (the permission section of the settings, the
// thread's project id and root folder, the request) and keeps nothing: a decision works on the copy
// of the settings it was given, takes no locks and never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "permissions/types.h"

namespace quorbelin::permissions::decide {

// One permission request: a kind and the raw resources of the call (paths, command lines, URLs,
// MCP tool names, screen actions). Every resource holds something besides whitespace; resources
// are kept as given, untrimmed.
struct Target {
  types::PermissionKind kind = types::PermissionKind::Command;
  std::vector<std::string> resources;

  // Texts that are empty or only whitespace are dropped; the others stay untrimmed and in order.
  static Target of(types::PermissionKind kind, std::string_view text);
  static Target of(types::PermissionKind kind, std::initializer_list<std::string_view> texts);
  static Target of_list(types::PermissionKind kind, const std::vector<std::string>& texts);
  // The string elements of a JSON array; other elements, and a value that is not an array, give
  // nothing.
  static Target of_json(types::PermissionKind kind, const Json& texts);

  bool operator==(const Target&) const = default;
};

// The result of a decision.
struct Verdict {
  // Settled without asking. `rule` names the scope that settled it and the rule that did; it has
  // no rule id when a scope's default settled it, or when an extra allowed folder did (the scope is
  // then everywhere).
  struct Decided {
    types::RuleRef rule;
    bool allowed = false;
    bool operator==(const Decided&) const = default;
  };
  // An ask rule covers the request, or the request cannot be judged safely (a URL whose host is
  // ambiguous).
  struct Ask {
    bool operator==(const Ask&) const = default;
  };
  // Nothing settles it: no rule covers it and the default is ask or missing, or it is a folder
  // request wholly inside the project root.
  struct Unsettled {
    bool operator==(const Unsettled&) const = default;
  };

  std::variant<Decided, Ask, Unsettled> value;

  const Decided* decided() const { return std::get_if<Decided>(&value); }
  bool is_ask() const { return std::holds_alternative<Ask>(value); }
  bool is_unsettled() const { return std::holds_alternative<Unsettled>(value); }
  bool operator==(const Verdict&) const = default;
};

// Judges `target` for a thread of project `project_id` (none for a chat) whose root folder is
// `root`. `extra_folders` are folders whose contents folder requests may read without a rule (the
// installed skills' folders).
Verdict answer(const types::PermissionSettings& settings, const std::optional<std::string>& project_id,
               std::string_view root, const Target& target, const std::vector<std::string>& extra_folders);

// What one kind of a scope guards, for an agent program's launch configuration.
struct Guarded {
  types::PermissionKind kind = types::PermissionKind::Edit;
  std::vector<std::string> deny;  // trimmed patterns of deny rules, first place kept
  std::vector<std::string> ask;   // trimmed patterns of ask rules, first place kept
  bool deny_by_default = false;
  bool operator==(const Guarded&) const = default;
};

// The guards of the scope of `project_id` (chats when none) together with everywhere, for the kinds
// edit, command, folder, web and mcp; a kind that guards nothing is left out.
std::vector<Guarded> guarded(const types::PermissionSettings& settings,
                             const std::optional<std::string>& project_id);

// Whether two permission sections guard every scope alike, so that running agents need no restart.
bool same_guards(const types::PermissionSettings& a, const types::PermissionSettings& b);

// Whether `request` is the call that the one-shot `grant` was given for: same kind and the same
// units in order. A request without resources matches no grant.
bool same_request(const Target& grant, const Target& request, std::string_view root);

// Rule patterns to offer on an approval card for `target`, in order of first appearance, without
// empty texts or repeats. A command line that is not plain gets none.
std::vector<std::string> suggest(const Target& target, std::string_view root);

// A name as OpenCode writes tool names: every character other than an ASCII letter, digit, `-` or
// `_` becomes one `_`.
std::string opencode_name(std::string_view name);

}  // namespace quorbelin::permissions::decide
