/*
 * Keeps one process-wide map from agent kind to program path behind a mutex; setting replaces it
 * whole and reading returns a copy, so no caller holds a reference into a map that may be
 * replaced.
 */
#include "provider/agent_paths/agent_paths.h"

#include <mutex>

#include "base/unicode.h"
#include "system/fs.h"

namespace quorbelin::provider {
namespace {

struct Paths {
  std::mutex mutex;
  std::map<AgentKind, std::string> paths;
};

Paths& paths() {
  static Paths p;
  return p;
}

}  // namespace

void set_agent_paths(const std::map<AgentKind, std::string>& given) {
  std::map<AgentKind, std::string> kept;
  for (const auto& [kind, path] : given) {
    std::string_view trimmed = unicode::trim(path);
    if (!trimmed.empty()) kept.emplace(kind, std::string(trimmed));
  }
  // Filtering is finished before locking, so readers wait only for the move.
  Paths& p = paths();
  std::lock_guard lock(p.mutex);
  p.paths = std::move(kept);
}

std::optional<std::string> agent_path(AgentKind kind) {
  Paths& p = paths();
  std::lock_guard lock(p.mutex);
  auto it = p.paths.find(kind);
  if (it == p.paths.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorbelin::provider
