// Small thread and message records for the unit tests.

import type { Message, Thread } from "../ipc/types";

export function message(id: string, fields: Partial<Message> = {}): Message {
  return {
    id,
    role: "assistant",
    text: "",
    createdAt: 1000,
    status: "streaming",
    tools: [],
    plan: [],
    files: [],
    error: null,
    approvals: [],
    attachments: [],
    steer: false,
    queued: false,
    background: [],
    cutOff: false,
    parts: [],
    finishedAt: null,
    ...fields,
  };
}

export function thread(id: string, fields: Partial<Thread> = {}): Thread {
  return {
    id,
    title: `Task ${id}`,
    projectId: null,
    folderId: null,
    agent: "claude",
    model: null,
    accessMode: "supervised",
    effort: null,
    compactWindow: null,
    role: null,
    planMode: false,
    contextPending: false,
    slashCommands: [],
    background: null,
    createdAt: 1000,
    archivedAt: null,
    favorite: false,
    pinned: false,
    goal: null,
    messages: [],
    ...fields,
  };
}

/** Lets every pending promise chain run (the fake shell answers through a few of them). */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
