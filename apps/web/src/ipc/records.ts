// The engine leaves a record's empty lists and maps, and its false flags, out of the JSON it sends
// (an approval without questions has no "questions" key). The interface reads these fields without
// checks, so records are given their input defaults once, where they arrive from the native side.

import type { AgentEvent, AgentEventEnvelope, Approval, Message, Thread } from "./types";

export function approvalFromWire(approval: Approval): Approval {
  return {
    ...approval,
    questions: approval.questions ?? [],
    answers: approval.answers ?? {},
    suggestions: approval.suggestions ?? [],
    auto: approval.auto ?? false,
  };
}

export function messageFromWire(message: Message): Message {
  return message.approvals ? { ...message, approvals: message.approvals.map(approvalFromWire) } : message;
}

export function threadFromWire(thread: Thread): Thread {
  return thread.messages ? { ...thread, messages: thread.messages.map(messageFromWire) } : thread;
}

function eventFromWire(event: AgentEvent): AgentEvent {
  switch (event.type) {
    case "approvalRequested":
      return { ...event, approval: approvalFromWire(event.approval) };
    case "messageStarted":
    case "messageEdited":
      return { ...event, message: messageFromWire(event.message) };
    case "threadCreated":
      return { ...event, thread: threadFromWire(event.thread) };
    default:
      return event;
  }
}

export function envelopeFromWire(envelope: AgentEventEnvelope): AgentEventEnvelope {
  return { ...envelope, event: eventFromWire(envelope.event) };
}
