// A data folder the size of a long-used installation, written through the engine's own store before
// the application starts: 10,000 threads of 20 messages over 20 projects and 100 sidebar folders, set
// up and with an agent connected, the last open thread holding 200 messages. Every project folder
// exists, so no project shows as missing.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"
#include "persistence/store.h"
#include "system/dirs.h"

namespace quorbelin::bench {

struct WorkspaceShape {
  int projects = 20;
  int folders_per_project = 5;
  int threads = 10000;
  int messages = 20;
  int open_thread_messages = 200;
};

namespace workspace_data {

inline threads::messages::Message message(int thread, int index, uint64_t at) {
  using namespace threads::messages;
  Message msg;
  msg.id = uuid::v4();
  msg.role = index % 2 == 0 ? Role::User : Role::Assistant;
  msg.created_at = at;
  msg.text = msg.role == Role::User
                 ? fmt::format("Look at src/parser/module_{}.cpp: why is the empty input of case {} rejected before the "
                               "header is read? Keep the change small.",
                               index % 13, thread)
                 : fmt::format("The reader checks the length first (module_{}.cpp, line {}), so an empty input never "
                               "reaches the header. Moving the check after `read_header` keeps the error text and "
                               "lets the empty case through:\n\n```cpp\nif (input.empty()) return header::none();\n```\n",
                               index % 13, 40 + index);
  msg.parts.emplace_back(TextPart{msg.text});
  if (msg.role == Role::Assistant) {
    ToolCall call;
    call.id = fmt::format("toolu_{:06}_{:03}", thread, index);
    call.name = "Read";
    call.summary = fmt::format("src/parser/module_{}.cpp", index % 13);
    call.status = StepStatus::Done;
    call.output = std::string(512, 'x');
    msg.parts.emplace_back(ToolPart{call.id});
    msg.tools.push_back(std::move(call));
  }
  return msg;
}

}  // namespace workspace_data

// Fills the data folder the application finds under these configuration, data and cache bases (its
// XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME), with project folders made under `projects`.
// Returns the id of the last open thread.
inline Result<std::string> fill_workspace(const std::filesystem::path& config_base, const std::filesystem::path& data_base,
                                          const std::filesystem::path& cache_base, const std::filesystem::path& projects,
                                          const WorkspaceShape& shape = {}) {
  auto dirs = system::dirs::Dirs::make(config_base, data_base, cache_base);
  auto store = TRY(persistence::Store::open(dirs.data));

  std::vector<projects::Project> made;
  for (int p = 0; p < shape.projects; ++p) {
    auto path = projects / fmt::format("service-{:02}", p);
    std::filesystem::create_directories(path);
    made.push_back({uuid::v4(), fmt::format("service-{:02}", p), std::filesystem::canonical(path).string()});
  }
  TRY(store->update_settings([&](settings::Settings& s) {
    s.onboarded = true;
    s.agents = {provider::types::AgentKind::Claude};
    s.projects = made;
    s.active_project_id = made.back().id;
  }));

  std::vector<projects::Folder> folders;
  for (const auto& project : made)
    for (int f = 0; f < shape.folders_per_project; ++f) {
      folders.push_back({uuid::v4(), project.id, fmt::format("Area {}", f + 1)});
      TRY(store->create_folder(folders.back()));
    }

  // Threads go round the projects; within a project, every other thread sits in one of its folders.
  std::string last;
  constexpr int kBatch = 500;
  for (int start = 0; start < shape.threads; start += kBatch) {
    std::vector<persistence::Thread> batch;
    for (int i = start; i < std::min(shape.threads, start + kBatch); ++i) {
      persistence::Thread t;
      t.id = uuid::v4();
      int project = i % shape.projects;
      t.project_id = made[static_cast<size_t>(project)].id;
      if (i % 2 == 1 && shape.folders_per_project > 0)
        t.folder_id = folders[static_cast<size_t>(project * shape.folders_per_project + (i / 2) % shape.folders_per_project)].id;
      t.title = fmt::format("Fix the parser's empty input, case {}", i);
      t.created_at = 1700000000000 + static_cast<uint64_t>(i) * 60000;
      t.session_id = uuid::v4();
      bool open = i == shape.threads - 1;
      int count = open ? shape.open_thread_messages : shape.messages;
      for (int m = 0; m < count; ++m)
        t.messages.push_back(workspace_data::message(i, m, t.created_at + static_cast<uint64_t>(m) * 1000));
      if (open) last = t.id;
      batch.push_back(std::move(t));
    }
    TRY(store->insert_threads(std::move(batch)));
  }
  TRY(store->set_state("last_thread_id", last));
  return last;
}

}  // namespace quorbelin::bench
