// A thread: one conversation between the person and a coding agent (a chat without a project, a
// task within one), with its goal, its access mode and the thread that opened it, if any.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backgrounds/types.h"
#include "base/codec.h"
#include "provider/types/types.h"
#include "threads/messages.h"

namespace quorbelin::threads::types {

using backgrounds::ChatBackground;
using messages::Message;
using messages::Messages;
using provider::types::AgentKind;
using provider::types::ProviderSlashCommand;

// The order matters: a status below Blocked is a goal that is active or paused.
enum class GoalStatus : uint8_t { Active, Paused, Blocked, UsageLimited, BudgetLimited, Complete };

// How freely the thread's agent may act without asking.
enum class AccessMode : uint8_t { Supervised, AutoAcceptEdits, Auto, FullAccess };

// The thread and tool call that opened a subagent's thread.
struct ThreadParent {
  std::string thread_id;
  std::string tool_id;
  bool operator==(const ThreadParent&) const = default;
};

struct Goal {
  std::string objective;
  GoalStatus status = GoalStatus::Active;
  uint64_t started_at = 0;
  std::optional<uint32_t> checks;
  std::optional<uint64_t> tokens_used;
  std::optional<uint64_t> token_budget;
  std::optional<uint64_t> time_used_seconds;
  bool operator==(const Goal&) const = default;
};

struct Thread {
  std::string id;
  std::optional<std::string> project_id;
  std::string title;
  AgentKind agent = AgentKind::Claude;
  std::optional<std::string> model;
  AccessMode access_mode = AccessMode::FullAccess;
  std::optional<std::string> effort;
  std::optional<uint64_t> compact_window;
  std::optional<ChatBackground> chat_background;  // "background"
  std::optional<std::string> session_id;
  uint64_t created_at = 0;
  // Copying a thread shares the messages; change one through Cow::mut().
  Messages messages;
  std::optional<Goal> goal;
  std::optional<std::string> folder_id;
  std::optional<uint64_t> archived_at;
  std::optional<ThreadParent> parent;
  bool plan_mode = false;
  std::vector<ProviderSlashCommand> slash_commands;
  std::optional<std::string> imported_from;
  bool context_pending = false;
  std::optional<std::string> role;
  bool favorite = false;
  bool pinned = false;
  // Kept by the store only; never in the JSON form.
  int64_t position = 0;     // sort key of the thread list, ascending
  bool role_pending = false;  // the agent has not yet been given the role's instructions
  bool operator==(const Thread&) const = default;
};

}  // namespace quorbelin::threads::types

namespace quorbelin::json {
template <>
struct EnumInfo<threads::types::GoalStatus> {
  using E = threads::types::GoalStatus;
  static constexpr std::array<EnumName<E>, 6> names{{{E::Active, "active", "Active"},
                                                     {E::Paused, "paused", "Paused"},
                                                     {E::Blocked, "blocked", "Blocked"},
                                                     {E::UsageLimited, "usageLimited", "UsageLimited"},
                                                     {E::BudgetLimited, "budgetLimited", "BudgetLimited"},
                                                     {E::Complete, "complete", "Complete"}}};
};
template <>
struct EnumInfo<threads::types::AccessMode> {
  using E = threads::types::AccessMode;
  static constexpr std::array<EnumName<E>, 4> names{{{E::Supervised, "supervised", "Supervised"},
                                                     {E::AutoAcceptEdits, "auto-accept-edits", "AutoAcceptEdits"},
                                                     {E::Auto, "auto", "Auto"},
                                                     {E::FullAccess, "full-access", "FullAccess"}}};
};
}  // namespace quorbelin::json

QUORBELIN_RECORD_DECL(quorbelin::threads::types::ThreadParent);
QUORBELIN_RECORD_DECL(quorbelin::threads::types::Goal);
QUORBELIN_RECORD_DECL(quorbelin::threads::types::Thread);
