// Which row each message of the transcript gets, and the facts the list needs across rows.

import { isCompactCommand, isGoalClear } from "../composer/slash";
import type { Message } from "../ipc/types";

export type RowKind = "absent" | "divider" | "user" | "assistant";

export function messageKind(message: Pick<Message, "role" | "text">): RowKind {
  if (message.role !== "user") return "assistant";
  if (isGoalClear(message.text)) return "absent";
  if (isCompactCommand(message.text)) return "divider";
  return "user";
}

export type CompactionState = "compacting" | "stopped" | "compacted";

export function compactionState(messages: readonly (Message & { compacting?: boolean })[], index: number, busy: boolean): CompactionState {
  const reply = messages[index + 1];
  if (reply && !reply.compacting && reply.parts?.some((part) => part.type === "compaction")) return "compacted";
  if ((reply && reply.status === "streaming") || (!reply && busy)) return "compacting";
  if (!reply || reply.status === "error" || reply.status === "cancelled") return "stopped";
  return "compacted";
}

export interface ReplyActions {
  /** The row of actions under the reply. */
  shown: boolean;
  copy: boolean;
}

/**
 * A reply's actions: shown once it has text, and also for a failed reply without text (one cut
 * short by an error or by Quorbelin's end), so that it can still be retried.
 */
export function replyActions(message: Pick<Message, "cutOff" | "text" | "status">, clearsGoal: boolean): ReplyActions {
  const copy = message.text.trim() !== "";
  return { shown: !message.cutOff && !clearsGoal && (copy || message.status === "error"), copy };
}

export function displayedMessages(messages: readonly Message[]): readonly Message[] {
  // Most threads hold nothing queued: the list itself is then shown, without a copy.
  return messages.some((message) => message.queued) ? messages.filter((message) => !message.queued) : messages;
}

/** For each position, the context tokens of the nearest earlier message that reports them. */
export function contextBefore(messages: readonly Pick<Message, "usage">[]): (number | null)[] {
  let last: number | null = null;
  return messages.map((message) => {
    const before = last;
    if (message.usage) last = message.usage.context;
    return before;
  });
}

export interface LatestExchange {
  sent: string | null;
  reply: string | null;
}

export function latestExchange(messages: readonly Pick<Message, "id" | "role">[]): LatestExchange {
  let sent: string | null = null;
  let at = -1;
  for (let index = messages.length - 1; index >= 0; index--) {
    if (messages[index].role === "user") {
      sent = messages[index].id;
      at = index;
      break;
    }
  }
  const reply = at !== -1 && at === messages.length - 2 ? messages[messages.length - 1].id : null;
  return { sent, reply };
}
