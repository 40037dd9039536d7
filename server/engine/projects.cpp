// Projects and sidebar folders: the `Server` operations on the settings' project list, the store's
// folders, the collapsed sidebar sections and the one watched project.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json.h"
#include "base/uuid.h"
#include "orchestration/changes/checkpoint.h"
#include "orchestration/runner.h"
#include "threads/text.h"
#include "server.h"
#include "watch/watcher.h"
#include "workspace/fs.h"
#include "workspace/git.h"

namespace quorbelin {
namespace {

using projects::Folder;
using projects::Project;

constexpr std::string_view kCollapsedKey = "collapsed_sections";

std::string unknown_project(std::string_view id) { return fmt::format("unknown project {}", id); }

// The ids of the project's threads, in list order.
std::vector<std::string> thread_ids_of(persistence::Store& store, std::string_view project_id) {
  return store.with_threads([&](const std::vector<persistence::Thread>& threads) {
    std::vector<std::string> ids;
    for (const auto& t : threads)
      if (t.project_id == project_id) ids.push_back(t.id);
    return ids;
  });
}

}  // namespace

Result<Project> Server::add_project(std::string_view path) {
  auto project = TRY(workspace::fs::make_project(std::string(path)));
  return register_project(std::move(project), true);
}

Result<Project> Server::create_project(std::string_view parent, std::string_view name) {
  auto project = TRY(workspace::fs::create_project_dir(std::string(parent), name));
  return register_project(std::move(project), true);
}

Result<Project> Server::register_project(Project project, bool make_active) {
  return store->update_settings_with([&](settings::Settings& s) {
    auto same = std::find_if(s.projects.begin(), s.projects.end(), [&](const Project& p) { return p.path == project.path; });
    Project result = same != s.projects.end() ? *same : s.projects.emplace_back(std::move(project));
    if (make_active) s.active_project_id = result.id;
    return result;
  });
}

Status Server::rename_project(std::string_view id, std::string_view name) {
  auto clean = TRY(threads::text::typed_name(name));
  // A refused change leaves the record as it was, so the write stores the same settings again.
  return TRY(store->update_settings_with([&](settings::Settings& s) -> Status {
    for (auto& p : s.projects)
      if (p.id == id) {
        p.name = clean;
        return {};
      }
    return fail(unknown_project(id));
  }));
}

Status Server::relocate_project(std::string_view id, std::string_view path) {
  const std::string new_path = TRY(workspace::fs::make_project(std::string(path))).path;
  const auto ids = thread_ids_of(*store, id);
  if (std::any_of(ids.begin(), ids.end(), [&](const std::string& t) { return runner->is_running(t); }))
    return fail("Stop this project's running tasks before changing its folder");

  const bool moved = TRY(TRY(store->update_settings_with([&](settings::Settings& s) -> Result<bool> {
    for (const auto& p : s.projects)
      if (p.id != id && p.path == new_path) return fail(fmt::format("{} is already the folder of {}", new_path, p.name));
    for (auto& p : s.projects)
      if (p.id == id) {
        bool changed = p.path != new_path;
        p.path = new_path;
        return changed;
      }
    return fail(unknown_project(id));
  })));
  if (!moved) return {};

  {
    std::lock_guard lock(watched_project.mutex);
    if (watched_project.current && watched_project.current->first == id) watched_project.current.reset();
  }
  // The agents' sessions belong to the old folder: the next turn starts a new one and is given the
  // earlier messages as context.
  for (const auto& thread_id : ids) {
    runner->retire_idle(thread_id);
    TRY(store->update_thread(thread_id, [](persistence::Thread& t) {
      t.session_id.reset();
      t.context_pending = !t.messages.empty();
    }));
  }
  return {};
}

Status Server::remove_project(std::string_view id) {
  // The folder is needed for the checkpoints after the project has left the list.
  std::optional<std::filesystem::path> root;
  if (auto found = project_root(id)) root = std::move(*found);
  TRY(store->update_settings([&](settings::Settings& s) {
    std::erase_if(s.projects, [&](const Project& p) { return p.id == id; });
    if (s.active_project_id == id)
      s.active_project_id = s.projects.empty() ? std::nullopt : std::optional(s.projects.front().id);
  }));
  // The threads go away with the project, and with them what deleting a thread removes: their
  // agents must not go on working in a folder the interface can no longer reach, and their
  // checkpoints and saved sessions would otherwise be left behind for good.
  for (const auto& thread_id : thread_ids_of(*store, id)) {
    runner->cancel(thread_id);
    if (root) orchestration::changes::checkpoint::remove(*root, thread_id);
    remove_api_session(thread_id);
  }
  TRY(store->delete_project_threads(id));
  std::shared_ptr<watch::ProjectWatcher> dropped;  // stopped once the lock is released
  {
    std::lock_guard lock(watched_project.mutex);
    if (watched_project.current && watched_project.current->first == id) {
      dropped = std::move(watched_project.current->second);
      watched_project.current.reset();
    }
  }
  return {};
}

Result<std::filesystem::path> Server::project_root(std::string_view id) {
  for (const auto& p : store->settings().projects)
    if (p.id == id) return std::filesystem::path(p.path);
  return fail(unknown_project(id));
}

Result<std::vector<std::string>> Server::list_files(std::string_view project_id) {
  auto root = TRY(project_root(project_id));
  return workspace::git::list_files(root);
}

std::vector<Folder> Server::list_folders() { return store->folders(); }

Result<Folder> Server::folder(std::string_view id) {
  for (auto& f : store->folders())
    if (f.id == id) return std::move(f);
  return fail(fmt::format("unknown folder {}", id));
}

Result<Folder> Server::create_folder(std::string_view project_id, std::string_view name) {
  TRY(project_root(project_id));
  auto id = uuid::v4();
  auto clean = TRY(threads::text::typed_name(name));
  Folder folder{.id = std::move(id), .project_id = std::string(project_id), .name = std::move(clean)};
  TRY(store->create_folder(folder));
  return folder;
}

Status Server::rename_folder(std::string_view id, std::string_view name) {
  auto clean = TRY(threads::text::typed_name(name));
  TRY(folder(id));
  return store->rename_folder(id, clean);
}

Status Server::remove_folder(std::string_view id) {
  TRY(folder(id));
  return store->delete_folder(id);
}

std::vector<std::string> Server::collapsed_sections() {
  std::vector<std::string> names;
  auto stored = store->state(kCollapsedKey);
  if (!stored) return names;
  auto value = json::parse(*stored);
  if (!value || !value->is_array()) return names;
  for (const auto& item : *value) {
    if (!item.is_string()) return {};
    names.push_back(item.get<std::string>());
  }
  return names;
}

Status Server::set_collapsed_sections(const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const auto& name : names) list.push_back(name);
  return store->set_state(kCollapsedKey, json::write(list));
}

Status Server::watch_project(std::string_view project_id, std::function<void(workspace::ProjectChanged)> on_change) {
  std::unique_lock lock(watched_project.mutex);
  if (watched_project.current && watched_project.current->first == project_id) return {};
  auto root = TRY(project_root(project_id));
  // The handler reaches the engine only through a weak reference: a watcher must not keep the
  // engine alive, and a batch that comes after the engine is gone is dropped.
  auto handler = [engine = weak_from_this(), id = std::string(project_id), root,
                  on_change = std::move(on_change)](std::vector<watch::Change> batch) {
    auto server = engine.lock();
    if (!server) return;
    // The running turns get their changes before the interface hears of the batch.
    on_change(watch::project_changed(id, root, batch, [&](const std::vector<workspace::FileChange>& changes) {
      server->note_project_changes(id, changes, batch);
    }));
  };
  auto watcher = TRY(watch::ProjectWatcher::start(root, std::move(handler)));
  auto previous = std::exchange(
      watched_project.current,
      std::pair{std::string(project_id), std::make_shared<watch::ProjectWatcher>(std::move(watcher))});
  lock.unlock();
  return {};  // `previous` goes out of scope here, which stops the old watcher
}

}  // namespace quorbelin
