// The agent program paths the person configured in the settings, kept process-wide so that every
// place that starts an agent program finds them without reaching the store.
//
// The store hands the settings' map over when it opens and after every settings write that
// committed (with its own lock held: the store's lock is always taken before this list's lock).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "provider/types/types.h"

namespace quorbelin::provider {

using AgentKind = types::AgentKind;

// Replaces the whole list: each path trimmed of surrounding white space; an empty one is dropped.
void set_agent_paths(const std::map<AgentKind, std::string>& paths);

// The configured path of that agent's program, if the person set one.
std::optional<std::string> agent_path(AgentKind kind);

}  // namespace quorbelin::provider
