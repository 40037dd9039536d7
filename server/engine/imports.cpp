// Importing other programs' conversations: counting what a source holds, and turning its new
// conversations into threads in the projects of their folders, all in one store transaction.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "import/sources/files.h"
#include "import/sources/sources.h"
#include "server.h"
#include "system/fs.h"
#include "workspace/fs.h"

namespace quorbelin {

using import::files::note;
using import::sessions::ImportScan;
using import::sessions::ImportSource;
using import::sessions::Session;
using provider::types::AgentKind;

namespace {

using Key = std::pair<AgentKind, std::string>;

// What is present in the workspace, looked up fast: a session counts as present when its (agent,
// id) pair is some thread's session or its id some thread's import source, whichever way it would
// be imported now.
struct Present {
  std::set<Key> keys;
  std::set<std::string, std::less<>> sources;

  bool has(const Session& s) const { return keys.contains(Key{s.agent, s.id}) || sources.contains(s.id); }
  void add(const Session& s) {
    if (s.needs_transcript) sources.insert(s.id);
    else keys.insert(Key{s.agent, s.id});
  }
};

// A component-wise prefix test on the paths as written.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto parts = system::fs::components(path);
  auto prefix = system::fs::components(folder);
  return parts.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
}

std::string source_list(const std::vector<ImportSource>& kinds) {
  std::vector<std::string_view> names;
  for (auto k : kinds) names.push_back(json::display_name(k));
  return fmt::format("[{}]", fmt::join(names, ", "));
}

}  // namespace

Server::Importable Server::importable(ImportSource source, const std::vector<Key>& keys,
                                      const std::vector<std::string>& sources) {
  auto settings = store->settings();
  AgentKind default_agent = settings.agents.empty() ? AgentKind::Claude : settings.agents.front();
  std::string_view name = json::display_name(source);
  auto read = import::sessions::sessions(source, default_agent);
  Importable out;
  out.subagents = static_cast<uint32_t>(std::ranges::count(read, true, &Session::subagent));
  Present present{{keys.begin(), keys.end()}, {sources.begin(), sources.end()}};
  for (auto& s : read) {
    if (s.subagent) {
      note(fmt::format("{}: skipped {}: sub-agent run", name, s.id));
      continue;
    }
    if (lies_inside(s.folder, chats_dir)) {
      note(fmt::format("{}: skipped {}: a Quorbelin chat", name, s.id));
      continue;
    }
    ++out.found;
    if (present.has(s)) {
      note(fmt::format("{}: skipped {}: already in Quorbelin", name, s.id));
      continue;
    }
    out.sessions.push_back(std::move(s));
  }
  note(fmt::format("{}: {} found, {} new, {} sub-agent runs", name, out.found, out.sessions.size(), out.subagents));
  return out;
}

ImportScan Server::scan_imports(ImportSource kind) {
  note(fmt::format("{}: scan started", json::display_name(kind)));
  auto found = importable(kind, store->session_keys(), store->imported_sources());
  return ImportScan{kind, found.found, static_cast<uint32_t>(found.sessions.size()), found.subagents};
}

Result<uint32_t> Server::import_threads(std::vector<ImportSource> kinds) {
  std::lock_guard one_at_a_time(import_lock);
  note(fmt::format("import started: {}", source_list(kinds)));
  auto keys = store->session_keys();
  auto sources = store->imported_sources();
  Present taken{{keys.begin(), keys.end()}, {sources.begin(), sources.end()}};
  std::vector<threads::types::Thread> threads;
  // Most conversations share their folder with others: each folder is looked at, and its project
  // registered, once. Folder → project id; none for a chat.
  std::map<std::string, std::optional<std::string>, std::less<>> places;
  for (ImportSource kind : kinds) {
    std::string_view name = json::display_name(kind);
    auto found = importable(kind, {taken.keys.begin(), taken.keys.end()}, {taken.sources.begin(), taken.sources.end()});
    for (auto& s : found.sessions) {
      if (taken.has(s)) {
        note(fmt::format("{}: skipped {}: imported from another source", name, s.id));
        continue;
      }
      std::optional<std::string> project_id;
      auto place = places.find(s.folder);
      if (place != places.end() ? !place->second : import::sessions::is_chat_folder(s.folder)) {
        note(fmt::format("{}: importing {} as a chat ({})", name, s.id, s.folder));
        // Claude Code keeps a session with the folder it ran in and resumes it only from there, so
        // one run as a chat carries its conversation over as a transcript instead.
        if (s.agent == AgentKind::Claude) s.needs_transcript = true;
        if (place == places.end()) places.emplace(s.folder, std::nullopt);
      } else {
        note(fmt::format("{}: importing {} into project {}", name, s.id, s.folder));
        if (place == places.end()) {
          auto project = workspace::fs::make_project(s.folder);
          if (project) project = register_project(std::move(*project), false);
          if (!project) {
            note(fmt::format("{}: couldn't add project {}: {}", name, s.folder, project.error()));
            return std::unexpected(project.error());
          }
          place = places.emplace(s.folder, project->id).first;
        }
        project_id = place->second;
      }
      taken.add(s);
      threads.push_back(import::sessions::to_thread(std::move(s), std::move(project_id)));
    }
  }
  auto count = static_cast<uint32_t>(threads.size());
  if (auto saved = store->insert_threads(std::move(threads)); !saved) {
    note(fmt::format("import failed saving threads: {}", saved.error()));
    return std::unexpected(saved.error());
  }
  note(fmt::format("import finished: {} threads added", count));
  return count;
}

}  // namespace quorbelin
