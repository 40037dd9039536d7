// The message that waits behind a reply: the person's edit, steer, removal and resumption of it,
// and the sending of what is still queued once a reply is over.
#include <algorithm>
#include <system_error>
#include <thread>

#include "logging/core/log.h"
#include "orchestration/messages/queue.h"
#include "orchestration/messages/send.h"
#include "orchestration/runner.h"
#include "persistence/store.h"
#include "provider/turn.h"
#include "server.h"
#include "threads/messages.h"

namespace quorbelin {

namespace events = orchestration::output::events;
using orchestration::FollowUp;
using orchestration::messages::queue::Delivery;
using threads::messages::Attachment;
using threads::messages::Message;
using threads::types::Thread;

namespace {

constexpr std::string_view kQueuedTarget = "quorbelin_server::orchestration::messages::queued";
// Besides being shown to the person, this text is compared in send_queued_later to recognise a
// harmless lost race, so both places must use the same constant.
constexpr std::string_view kNothingQueued = "There are no queued messages to resume";

// Marks the messages queued (or not) in the store; the interface learns each change in order.
Status mark_queued(Server& server, persistence::Store& store, std::string_view thread_id,
                   const std::vector<std::string>& ids, bool queued) {
  // The store comes first: if it fails, TRY returns here and no event announces a change that was
  // not kept.
  TRY(store.update_thread(thread_id, [&](Thread& t) {
    for (const auto& id : ids)
      if (auto* m = threads::messages::find_message(t.messages, id)) m->mut().queued = queued;
  }));
  for (const auto& id : ids) server.publish(thread_id, events::MessageQueued{id, queued});
  return {};
}

}  // namespace

Status Server::edit_queued(std::string_view thread_id, std::string_view message_id, std::string text,
                           std::vector<Attachment> attachments) {
  // Images are loaded before anything is changed, so an attachment that cannot be read leaves both
  // the runner and the store as they were.
  auto images = TRY(provider::turn::load_images(attachments));
  auto thread = store->thread(thread_id);
  if (!thread) return fail("Chat not found");
  bool queued = std::any_of(thread->messages.begin(), thread->messages.end(),
                            [&](const auto& m) { return m->id == message_id && m->queued; });
  if (!queued) return fail("That message is no longer queued");
  // While a reply runs, the runner holds its own copy of the waiting message, so that copy is
  // changed first. If the runner refuses, the message has already been taken up and the stored
  // text must stay what was sent. The text is copied here because the store still needs it below.
  if (runner->is_running(thread_id) &&
      !runner->edit_queued(thread_id, FollowUp{std::string(message_id), text, attachments, std::move(images)}))
    return fail("That message has already been promoted");
  std::optional<Message> edited;
  TRY(store->update_thread(thread_id, [&](Thread& t) {
    for (auto& m : t.messages) {
      // The flag is tested again inside the change, since the earlier check used a snapshot. If
      // the message stopped being queued in between, `edited` stays empty, no event is published
      // and the call still succeeds.
      if (m->id != message_id || !m->queued) continue;
      auto& changed = m.mut();
      threads::messages::set_text(changed, std::move(text));
      changed.attachments = std::move(attachments);
      edited = changed;
      return;
    }
  }));
  if (edited) publish(thread_id, events::MessageEdited{std::move(*edited)});
  return {};
}

Status Server::steer_queued(std::string_view thread_id, std::string_view message_id) {
  auto thread = store->thread(thread_id);
  if (!thread) return fail("Chat not found");
  if (!threads::messages::find_message(thread->messages, message_id)) return fail("Message not found");
  auto subagents = orchestration::messages::send::running_subagents(*thread);
  // The runner decides whether the message can still be moved into the running reply; the event
  // follows only if it agrees.
  if (!runner->promote_queued(thread_id, message_id, thread->session_id, subagents))
    return fail("That message is no longer queued or could not be sent");
  publish(thread_id, events::MessageSteered{std::string(message_id)});
  return {};
}

Status Server::remove_queued(std::string_view thread_id, std::string_view message_id) {
  auto thread = store->thread(thread_id);
  if (!thread) return fail("Chat not found");
  const auto* message = threads::messages::find_message(thread->messages, message_id);
  // A message that is already gone counts as removed, so repeating the call does no harm.
  if (!message) return {};
  if ((*message)->queued) {
    // Read before withdrawing, because it decides what the answer means. With no reply running, a
    // queued message can go whatever withdraw says; during a reply it must really have been
    // withdrawn, or else it has been sent.
    bool running = runner->is_running(thread_id);
    bool withdrawn = runner->withdraw(thread_id, message_id);
    if (!running || withdrawn) return publish(thread_id, events::MessageRemoved{std::string(message_id)});
  }
  return fail("That message has already been sent");
}

Status Server::resume_queued(std::string_view thread_id) {
  if (runner->is_running(thread_id)) return fail("This turn is already running");
  // The messages are claimed in the same change that clears their flags: of two callers at once
  // (the person's resume and the end of a reply) only the one that cleared them sends them.
  bool found = false;
  // These collect all queued messages into one: their texts joined, their attachments in message
  // order, their ids for the events and for putting them back.
  std::vector<std::string> ids;
  std::string text;
  std::vector<Attachment> attachments;
  TRY(store->update_thread(thread_id, [&](Thread& t) {
    found = true;
    for (auto& m : t.messages) {
      if (!m->queued) continue;
      // Tests ids and not text, so the separator depends on position alone: "a" and "b" give
      // "a\n\nb", and an empty first message still gets its blank line.
      if (!ids.empty()) text += "\n\n";
      text += m->text;
      attachments.insert(attachments.end(), m->attachments.begin(), m->attachments.end());
      ids.push_back(m->id);
      m.mut().queued = false;
    }
  }));
  if (!found) return fail("Chat not found");
  if (ids.empty()) return fail(std::string(kNothingQueued));
  auto images = provider::turn::load_images(attachments);
  if (!images) {
    // Gives the claim back. No event is needed, as the clearing of the flags has not been
    // announced yet.
    TRY(store->update_thread(thread_id, [&](Thread& t) {
      for (const auto& id : ids)
        if (auto* m = threads::messages::find_message(t.messages, id)) m->mut().queued = true;
    }));
    return fail(std::move(images.error()));
  }
  for (const auto& id : ids) publish(thread_id, events::MessageQueued{id, false});

  // A missing chat and a chat without a session both end up as no session.
  auto session = store->with_thread(thread_id, [](const Thread& t) { return t.session_id; }).value_or(std::nullopt);
  // A running reply is tried first, under the first message's id. The arguments are copied because
  // start_turn needs them if nothing was delivered.
  auto delivery = runner->steer(thread_id, FollowUp{ids.front(), text, attachments, *images}, session, {});
  if (delivery != Delivery::NotDelivered) {
    capture_checkpoint(thread_id, ids.back());
    return {};
  }
  auto started = runner->start_turn(engine_context(), {.thread_id = std::string(thread_id),
                                                        .text = std::move(text),
                                                        .attachments = std::move(attachments),
                                                        .images = std::move(*images)});
  if (started) return {};
  // Unlike the image failure above, the cleared flags were already published, so mark_queued both
  // restores them and announces it.
  TRY(mark_queued(*this, *store, thread_id, ids, true));
  return started;
}

void Server::send_queued_later(std::string thread_id) {
  try {
    // The thread is detached, so it holds a shared pointer that keeps the engine alive until the
    // sending is over. Starting a thread can throw, which the catch turns into a warning.
    std::thread([engine = shared_from_this(), thread_id = std::move(thread_id)] {
      bool queued = engine->store
                        ->with_thread(thread_id,
                                     [](const Thread& t) {
                                       return std::any_of(t.messages.begin(), t.messages.end(),
                                                          [](const auto& m) { return m->queued; });
                                     })
                        .value_or(false);
      if (!queued) return;
      auto sent = engine->resume_queued(thread_id);
      // Another caller claimed them first: they are being sent, nothing failed.
      if (!sent && sent.error() != kNothingQueued) log_warning(kQueuedTarget, "failed to send queued messages: {}", sent.error());
    }).detach();
  } catch (const std::system_error& e) {
    log_warning(kQueuedTarget, "failed to send queued messages: {}", e.what());
  }
}

}  // namespace quorbelin
