#include "persistence/store.h"
#include "server.h"
#include "skills/skills.h"

namespace quorbelin {

Status Server::watch_skills(std::function<void(std::vector<skills::Skill>)> on_change) {
  std::lock_guard lock(skills_watcher.mutex);
  // The earlier watch ends first, so that a failure leaves none at all rather than a stale one.
  skills_watcher.current.reset();
  auto folder = skills::dir(store->settings());
  // The callback reaches the engine only through a weak reference: the watch never keeps it alive.
  auto watcher = TRY(skills::watch(folder, [engine = weak_from_this(), on_change = std::move(on_change)] {
    if (auto server = engine.lock()) on_change(skills::all(server->store->settings()));
  }));
  skills_watcher.current = std::move(watcher);
  return {};
}

void Server::unwatch_skills() {
  std::lock_guard lock(skills_watcher.mutex);
  skills_watcher.current.reset();
}

}  // namespace quorbelin
