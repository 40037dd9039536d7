// The engine's operations over agent programs and custom agents: installing a program, the agents
// a project or thread may use, and the thread's role, told to the agent program only through the
// instruction blocks appended to the messages it receives.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "agents/library.h"
#include "logging/core/log.h"
#include "orchestration/output/events/events.h"
#include "provider/cli_info.h"
#include "server.h"
#include "threads/types.h"

namespace quorbelin {

using agents::Agent;
using provider::types::AgentKind;
using threads::types::Thread;

namespace {

constexpr std::string_view kAgentsTarget = "quorbelin_server::agents";

}  // namespace

Status Server::install_cli(AgentKind kind) { return provider::cli_info::install(kind, installers_dir); }

std::shared_ptr<agents::Library> Server::agent_library() { return library; }

// Falls back to the library's own list both without a project and when the project's root cannot
// be found.
std::vector<Agent> Server::project_agents(std::optional<std::string> project_id) {
  if (project_id)
    if (auto root = project_root(*project_id)) return library->available(*root);
  return *library->list();
}

std::vector<Agent> Server::thread_agents(std::string_view thread_id) {
  // The outer optional says whether the thread exists, the inner one whether it has a project;
  // either being empty leads to the fallback list.
  auto project = store->with_thread(thread_id, [](const Thread& t) { return t.project_id; });
  return project_agents(project ? *project : std::nullopt);
}

// Only records the role and marks it as not yet told. summon_agents puts it into the next message
// and told_role clears the mark. The event goes out after the store has accepted the change, and
// setting the same role again sends none.
Status Server::set_thread_role(std::string_view thread_id, std::optional<std::string> role) {
  bool changed = false;
  TRY(store->update_thread(thread_id, [&](Thread& t) {
    if (t.role == role) return;
    t.role = role;
    t.role_pending = true;
    changed = true;
  }));
  if (changed) emit({std::string(thread_id), orchestration::output::events::RoleChanged(role)});
  return {};
}

// Builds the message without storing anything; the caller passes the returned role to told_role. A
// set role is repeated for a fresh session or while pending, and a removed role is announced while
// pending.
std::pair<std::string, std::optional<std::string>> Server::summon_agents(std::string_view thread_id, std::string_view text,
                                                                         bool fresh_session) {
  struct Role {
    std::optional<std::string> role;
    bool pending;
  };
  auto stored = store->with_thread(thread_id, [](const Thread& t) { return Role{t.role, t.role_pending}; });
  if (!stored) return {std::string(text), std::nullopt};
  agents::RoleInstruction instruction;
  if (!stored->role) {
    if (stored->pending) instruction = agents::RoleInstruction::cleared();
  } else if (fresh_session || stored->pending) {
    instruction = agents::RoleInstruction::keep(*stored->role);
  }
  // With no instruction to add and no '&' that could name an agent, the text passes unchanged and
  // the agents need not be loaded.
  if (instruction.kind == agents::RoleInstruction::Kind::None && text.find('&') == std::string_view::npos)
    return {std::string(text), std::nullopt};
  auto [message, role] = agents::summon(thread_agents(thread_id), text, instruction);
  // A role is returned only when it differs from the stored one, so naming the current role again
  // causes no event.
  if (role == stored->role) role.reset();
  return {std::move(message), std::move(role)};
}

// Follows summon_agents. An empty `role_change` means the role stays as stored, not that it is
// removed.
void Server::told_role(std::string_view thread_id, const std::optional<std::string>& role_change) {
  bool pending = store->with_thread(thread_id, [](const Thread& t) { return t.role_pending; }).value_or(false);
  if (!role_change && !pending) return;
  auto saved = store->update_thread(thread_id, [&](Thread& t) {
    t.role_pending = false;
    if (role_change) t.role = role_change;
  });
  // The pending mark is only cleared by a successful save, and no event announces a role that was
  // not stored.
  if (!saved) {
    log_warning(kAgentsTarget, "failed to save the chat's agent: {}", saved.error());
    return;
  }
  if (role_change) emit({std::string(thread_id), orchestration::output::events::RoleChanged(role_change)});
}

void Server::switch_to_agent_model(std::string_view thread_id, std::string_view text) {
  if (text.find('&') == std::string_view::npos) return;
  auto agents = thread_agents(thread_id);
  std::optional<std::string> candidate;
  for (std::string_view name : agents::mentions(text)) {
    auto agent = std::ranges::find(agents, name, &Agent::name);
    // The loop runs on, so the last named agent with a model wins; unknown names and agents
    // without a model leave the earlier candidate in place.
    if (agent != agents.end() && agent->model) candidate = agent->model;
  }
  if (!candidate) return;
  struct Current {
    AgentKind agent;
    std::optional<std::string> model;
  };
  auto current = store->with_thread(thread_id, [](const Thread& t) { return Current{t.agent, t.model}; });
  if (!current) return;
  std::string_view short_form = *candidate;
  // Cuts after the last slash, so "openai/gpt-x" also matches an option listed as "gpt-x".
  if (auto slash = short_form.rfind('/'); slash != std::string_view::npos) short_form.remove_prefix(slash + 1);
  std::optional<std::string> chosen;
  for (const auto& option : model_lister(current->agent)) {
    // The first listed option equal to either form is taken, so list order decides when both are
    // present. Options without an id cannot match.
    if (option.id && (*option.id == *candidate || *option.id == short_form)) {
      chosen = option.id;
      break;
    }
  }
  // A model that the thread's agent does not list leaves the current one alone.
  if (!chosen || current->model == chosen) return;
  if (auto set = set_thread_model(thread_id, current->agent, chosen); !set) {
    log_warning(kAgentsTarget, "failed to switch to the agent's model: {}", set.error());
    return;
  }
  emit({std::string(thread_id), orchestration::output::events::ModelChanged{chosen}});
}

}  // namespace quorbelin
