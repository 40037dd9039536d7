// Small thread and message records for the unit tests: the browser tests' builders, with a fixed clock
// and a streaming reply as the default message.

import { newMessage, newThread } from "../../e2e/fake/engine";
import type { Message, Thread, ToolCall } from "../ipc/types";

export function message(id: string, fields: Partial<Message> = {}): Message {
  return newMessage(id, { role: "assistant", status: "streaming", createdAt: 1000, ...fields });
}

export function thread(id: string, fields: Partial<Thread> = {}): Thread {
  return newThread(id, { title: `Task ${id}`, createdAt: 1000, ...fields });
}

/** A finished tool call, with the keys the engine writes as null. */
export function toolCall(id: string, fields: Partial<ToolCall> = {}): ToolCall {
  return { id, name: "Bash", summary: "", status: "done", subagent: null, parent: null, startedAt: null, endedAt: null, ...fields };
}

/** Lets every pending promise chain run (the fake shell answers through a few of them). */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
