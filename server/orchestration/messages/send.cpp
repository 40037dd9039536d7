/*
 * Builds the stored form of a user message and lists a thread's running top-level subagent calls;
 * both functions only return a value, so adding the message or moving the calls is left to the
 * caller.
 */
#include "orchestration/messages/send.h"

#include "base/uuid.h"
#include "system/time.h"

namespace quorbelin::orchestration::messages::send {

using threads::messages::Attachment;
using threads::messages::Message;
using threads::messages::Role;

Message user_message(std::string text, std::vector<Attachment> attachments) {
  Message m;
  m.id = uuid::v4();
  m.role = Role::User;
  m.text = std::move(text);
  m.created_at = system::time::now_ms();
  m.status = threads::messages::MessageStatus::Complete;
  m.attachments = std::move(attachments);
  return m;
}

std::vector<std::string> running_subagents(const threads::types::Thread& thread) {
  std::vector<std::string> ids;
  // A call with a parent is skipped, even while running.
  for (const auto& m : thread.messages)
    for (const auto& tool : m->tools)
      if (tool.subagent && !tool.parent && tool.status == threads::messages::StepStatus::Running) ids.push_back(tool.id);
  return ids;
}

}  // namespace quorbelin::orchestration::messages::send
