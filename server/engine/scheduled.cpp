// Scheduled tasks at work: the pass of the desktop's "scheduled-tasks" thread that starts every due
// task, the person's run of one task now, and the start both share (a new chat whose first message
// is the task's prompt).
#include <algorithm>

#include "logging/core/log.h"
#include "orchestration/output/events/events.h"
#include "orchestration/runner.h"
#include "persistence/store.h"
#include "scheduled/next_run.h"
#include "server.h"

namespace quorbelin {

namespace events = orchestration::output::events;
using scheduled::ScheduledTask;
using threads::types::Thread;

namespace {

constexpr std::string_view kScheduledTarget = "quorbelin_server::scheduled";
constexpr std::string_view kGone = "The scheduled task no longer exists";
// A task whose time went by longer ago than this (the application was closed) is skipped, not run.
constexpr int64_t kLateLimitMs = 86'400'000;

bool due(const ScheduledTask& task, int64_t now) { return task.enabled && task.next_run_at && now >= *task.next_run_at; }

}  // namespace

std::vector<std::string> Server::run_due_scheduled_tasks() {
  const int64_t now = scheduled::now_ms();
  std::vector<std::string> started;
  for (const ScheduledTask& task : store->scheduled_tasks()) {
    if (!due(task, now)) continue;
    const int64_t due_at = *task.next_run_at;
    {
      std::lock_guard lock(scheduled_acted_on.mutex);
      auto acted = scheduled_acted_on.due.find(task.id);
      if (acted != scheduled_acted_on.due.end()) {
        if (acted->second == due_at) continue;  // started or failed already; its record was refused
        scheduled_acted_on.due.erase(acted);
      }
    }

    if (now - due_at > kLateLimitMs) {
      log_info(kScheduledTarget, "scheduled task {} missed its time; skipped", task.name);
      Status skipped = store->scheduled_task_skipped(task.id, scheduled::next_run_at(task.schedule, now));
      if (!skipped) log_warning(kScheduledTarget, "scheduled task {}: {}", task.id, skipped.error());
      continue;
    }

    // One turn at a time in a project: a task waits while a thread of its project runs a turn.
    if (task.project_id) {
      bool busy = std::ranges::any_of(runner->running(), [&](const std::string& id) {
        auto thread = store->thread(id);
        return thread && thread->project_id == task.project_id;
      });
      if (busy) continue;
    }

    auto thread = start_scheduled_task(task);
    auto next = scheduled::next_run_at(task.schedule, now);
    Status recorded;
    if (thread) {
      recorded = store->scheduled_task_ran(task.id, now, next, thread->id);
      if (!recorded) log_warning(kScheduledTarget, "scheduled task {}: {}", task.id, recorded.error());
      started.push_back(task.name);
    } else {
      log_warning(kScheduledTarget, "scheduled task {} did not start: {}", task.name, thread.error());
      recorded = store->scheduled_task_ran(task.id, now, next, std::unexpected(thread.error()));
    }
    // Without its record the task would still read as due: remember that this due time was acted on.
    if (!recorded) {
      std::lock_guard lock(scheduled_acted_on.mutex);
      scheduled_acted_on.due[task.id] = due_at;
    }
  }
  return started;
}

Result<Thread> Server::run_scheduled_task(std::string_view id) {
  auto tasks = store->scheduled_tasks();
  auto task = std::ranges::find(tasks, id, &ScheduledTask::id);
  if (task == tasks.end()) return fail(std::string(kGone));
  Thread thread = TRY(start_scheduled_task(*task));
  int64_t now = scheduled::now_ms();
  // The chat is started whatever becomes of its record: answering an error would have the person
  // run the task again and get a second chat.
  Status recorded = store->scheduled_task_ran(task->id, now, scheduled::next_run_at(task->schedule, now), thread.id);
  if (!recorded) log_warning(kScheduledTarget, "scheduled task {}: {}", task->id, recorded.error());
  return thread;
}

Result<Thread> Server::start_scheduled_task(const ScheduledTask& task) {
  // A task whose project was removed still runs, as a chat without a project.
  std::optional<std::string> project;
  if (task.project_id) {
    auto projects = store->settings().projects;
    if (std::ranges::any_of(projects, [&](const projects::Project& p) { return p.id == *task.project_id; }))
      project = task.project_id;
  }
  Thread created = TRY(create_thread({.project_id = std::move(project),
                                      .agent = task.agent,
                                      .model = task.model,
                                      .access_mode = task.access_mode}));
  Thread thread = store->thread(created.id).value_or(std::move(created));
  emit({thread.id, events::ThreadCreated{thread}});

  auto sent = send_message(thread.id, task.prompt, {}, false);
  if (!sent) {
    delete_thread(thread.id);
    emit({thread.id, events::ThreadDeleted{}});
    return fail(sent.error());
  }

  // The first message went out, so the task has started; a title that cannot be stored is no reason
  // to report it as failed.
  Status titled = store->update_thread(thread.id, [&](Thread& t) { t.title = task.name; });
  if (titled) emit({thread.id, events::TitleUpdated{task.name}});
  else log_warning(kScheduledTarget, "scheduled task {}: the chat's title could not be stored: {}", task.name, titled.error());
  return store->thread(thread.id).value_or(std::move(thread));
}

}  // namespace quorbelin
