// How one agent event changes a held thread. Every change returns new thread and message records; a record
// that does not change is returned as the same object, so screens can compare by identity.

import type { AgentEvent, BackgroundTask, Message, Part, Thread } from "../ipc/types";

/** Interface-only fields of a message, never sent to native code. */
export interface MessageFlags {
  checkingGoal?: boolean;
  compacting?: boolean;
  retry?: { reason: string; attempt: number; maxAttempts: number } | null;
}

export type HeldMessage = Message & MessageFlags;

/**
 * The list with the message in its place by creation time: any copy with the same id is dropped, and the
 * message goes after the last one created at the same time or earlier. Equal times thus keep arrival order,
 * so a reply stamped in the same millisecond as its prompt stays below it.
 */
export function insertMessage(messages: readonly Message[], message: Message): Message[] {
  const rest = messages.filter((held) => held.id !== message.id);
  let at = rest.length;
  // Messages arrive mostly at the end: look from there.
  while (at > 0 && rest[at - 1].createdAt > message.createdAt) at--;
  rest.splice(at, 0, message);
  return rest;
}

/** The parts with an open thinking block at their end closed now. */
export function closeThinking(parts: readonly Part[], now: number = Date.now()): Part[] {
  const last = parts.at(-1);
  if (last?.type !== "thinking" || last.endedAt !== null) return parts as Part[];
  return [...parts.slice(0, -1), { ...last, endedAt: now }];
}

export function isStreaming(thread: Thread | null | undefined): boolean {
  return !!thread && thread.messages.some((message) => message.status === "streaming");
}

export function isActiveTask(task: BackgroundTask): boolean {
  return task.status === "running" || task.status === "waiting";
}

export function isWorking(thread: Thread | null | undefined): boolean {
  if (!thread) return false;
  return isStreaming(thread) || thread.messages.some((message) => message.background?.some(isActiveTask));
}

/** A message change that also ends the waiting states once output flows again. */
const flowing = { checkingGoal: false, compacting: false, retry: null } as const;

function updateMessage(thread: Thread, id: string, change: (message: HeldMessage) => HeldMessage): Thread {
  const { messages } = thread;
  // The message an event names is nearly always one of the last: search from the end.
  let index = messages.length - 1;
  while (index >= 0 && messages[index].id !== id) index--;
  if (index < 0) return thread;
  const changed = change(messages[index]);
  if (changed === messages[index]) return thread;
  const next = messages.slice();
  next[index] = changed;
  return { ...thread, messages: next };
}

function replaceById<T extends { id: string }>(list: readonly T[], item: T): T[] {
  const at = list.findIndex((held) => held.id === item.id);
  if (at === -1) return [...list, item];
  const next = list.slice();
  next[at] = item;
  return next;
}

/** Adds a part that names an entry by id, once: a repeated event leaves the parts as they are. */
function withIdPart(parts: readonly Part[], part: Part & { id: string }, now: number): Part[] {
  if (parts.some((held) => held.type === part.type && "id" in held && held.id === part.id)) return parts as Part[];
  return [...closeThinking(parts, now), part];
}

function setThread<K extends keyof Thread>(thread: Thread, key: K, value: Thread[K]): Thread {
  return thread[key] === value ? thread : { ...thread, [key]: value };
}

export function applyAgentEvent(thread: Thread, event: AgentEvent, now: number = Date.now()): Thread {
  switch (event.type) {
    case "messageStarted":
      return { ...thread, messages: insertMessage(thread.messages, event.message) };
    case "textDelta":
      return updateMessage(thread, event.messageId, (message) => {
        const parts = closeThinking(message.parts ?? [], now);
        const last = parts.at(-1);
        const nextParts =
          last?.type === "text"
            ? [...parts.slice(0, -1), { type: "text" as const, text: last.text + event.text }]
            : [...parts, { type: "text" as const, text: event.text }];
        return { ...message, ...flowing, text: message.text + event.text, parts: nextParts };
      });
    case "thinking":
      return updateMessage(thread, event.messageId, (message) => {
        const parts = message.parts ?? [];
        const last = parts.at(-1);
        const nextParts: Part[] =
          last?.type === "thinking" && last.endedAt === null
            ? [...parts.slice(0, -1), { ...last, text: last.text + event.text }]
            : [...parts, { type: "thinking", text: event.text, startedAt: event.startedAt ?? now, endedAt: event.endedAt ?? null }];
        return { ...message, ...flowing, parts: nextParts };
      });
    case "toolStarted":
      return updateMessage(thread, event.messageId, (message) => ({
        ...message,
        ...flowing,
        tools: replaceById(message.tools ?? [], event.tool),
        parts: withIdPart(message.parts ?? [], { type: "tool", id: event.tool.id }, now),
      }));
    case "toolFinished":
      return updateMessage(thread, event.messageId, (message) => {
        if (!message.tools.some((tool) => tool.id === event.toolId)) return message;
        return {
          ...message,
          tools: message.tools.map((tool) => {
            if (tool.id !== event.toolId) return tool;
            const { output: _old, ...rest } = tool;
            const finished = { ...rest, status: event.isError ? ("error" as const) : ("done" as const), endedAt: now };
            return event.output === undefined ? finished : { ...finished, output: event.output };
          }),
        };
      });
    case "planUpdated":
      return updateMessage(thread, event.messageId, (message) => ({ ...message, plan: event.steps }));
    case "fileTouched":
      return updateMessage(thread, event.messageId, (message) =>
        message.files?.includes(event.path) ? message : { ...message, files: [...(message.files ?? []), event.path] },
      );
    case "approvalRequested":
      return updateMessage(thread, event.messageId, (message) => ({
        ...message,
        parts: withIdPart(message.parts ?? [], { type: "approval", id: event.approval.id }, now),
        approvals: replaceById(message.approvals ?? [], event.approval),
      }));
    case "approvalResolved":
      return updateMessage(thread, event.messageId, (message) => {
        if (!message.approvals.some((approval) => approval.id === event.approvalId)) return message;
        return {
          ...message,
          approvals: message.approvals.map((approval) => {
            if (approval.id !== event.approvalId) return approval;
            const { answers: _a, rule: _r, auto: _u, ...rest } = approval;
            const resolved = { ...rest, status: event.allowed ? ("allowed" as const) : ("denied" as const) };
            return {
              ...resolved,
              ...(event.answers !== undefined && { answers: event.answers }),
              ...(event.rule !== undefined && { rule: event.rule }),
              ...(event.auto !== undefined && { auto: event.auto }),
            } as typeof approval;
          }),
        };
      });
    case "secretResolved":
      return updateMessage(thread, event.messageId, (message) => {
        const target = message.approvals.find((approval) => approval.id === event.approvalId);
        if (!target?.secret) return message;
        return {
          ...message,
          approvals: message.approvals.map((approval) =>
            approval.id === event.approvalId && approval.secret
              ? { ...approval, status: event.status === "saved" ? "allowed" : "denied", secret: { ...approval.secret, status: event.status } }
              : approval,
          ),
        };
      });
    case "goalUpdated": {
      const messages = thread.messages.some((message: HeldMessage) => message.checkingGoal)
        ? thread.messages.map((message: HeldMessage) => (message.checkingGoal ? { ...message, checkingGoal: false } : message))
        : thread.messages;
      return { ...thread, goal: event.goal, messages };
    }
    case "goalChecking":
      return updateMessage(thread, event.messageId, (message) => (message.checkingGoal ? message : { ...message, checkingGoal: true }));
    case "compacting":
      return updateMessage(thread, event.messageId, (message) => {
        const parts = message.parts ?? [];
        const nextParts = parts.at(-1)?.type === "compaction" ? parts : [...closeThinking(parts, now), { type: "compaction" as const }];
        return { ...message, compacting: true, parts: nextParts };
      });
    case "compacted":
      return updateMessage(thread, event.messageId, (message) => {
        const parts = message.parts ?? [];
        let at = parts.length - 1;
        while (at >= 0 && parts[at].type !== "compaction") at--;
        if (at < 0) return { ...message, compacting: false };
        const nextParts = parts.slice();
        nextParts[at] = event.summary === null ? { type: "compaction" } : { type: "compaction", summary: event.summary };
        return { ...message, compacting: false, parts: nextParts };
      });
    case "retrying":
      return updateMessage(thread, event.messageId, (message) => ({
        ...message,
        retry: { reason: event.reason, attempt: event.attempt, maxAttempts: event.maxAttempts },
      }));
    case "slashCommandsUpdated":
      return setThread(thread, "slashCommands", event.commands);
    case "roleChanged":
      return setThread(thread, "role", event.role);
    case "modelChanged":
      return setThread(thread, "model", event.model);
    case "titleUpdated":
      return setThread(thread, "title", event.title);
    case "usage":
      return updateMessage(thread, event.messageId, (message) => ({ ...message, usage: event.usage }));
    case "planProposed":
      return updateMessage(thread, event.messageId, (message) => {
        // Every proposal is a part of its own, as the engine stores it: a plan told twice shows twice
        // here and after the thread is read again.
        return { ...message, parts: [...closeThinking(message.parts ?? [], now), { type: "plan", text: event.text }] };
      });
    case "messageCutOff":
      return updateMessage(thread, event.messageId, (message) => (message.cutOff ? message : { ...message, cutOff: true }));
    case "refused":
      return updateMessage(thread, event.messageId, (message) => ({ ...message, refusal: event.refusal }));
    case "messageQueued":
      return updateMessage(thread, event.messageId, (message) => ({
        ...message,
        queued: event.queued,
        steer: message.steer && !event.queued,
      }));
    case "messageSteered":
      return updateMessage(thread, event.messageId, (message) => ({ ...message, queued: false, steer: true }));
    case "messageRemoved": {
      const messages = thread.messages.filter((message) => message.id !== event.messageId);
      return messages.length === thread.messages.length ? thread : { ...thread, messages };
    }
    case "messageEdited":
      return updateMessage(thread, event.message.id, () => event.message);
    case "backgroundTaskStarted":
    case "backgroundTaskUpdated":
    case "backgroundTaskEnded":
      return updateMessage(thread, event.messageId, (message) => {
        const tasks = message.background ?? [];
        const at = tasks.findIndex((task) => task.toolId === event.task.toolId);
        const background = at === -1 ? [...tasks, event.task] : tasks.map((task, index) => (index === at ? event.task : task));
        return { ...message, background };
      });
    case "checksRecorded":
      return updateMessage(thread, event.messageId, (message) => ({ ...message, checks: event.checks }));
    case "turnRecorded":
      return updateMessage(thread, event.messageId, (message) => ({ ...message, turn: event.turn }));
    case "turnCompleted":
      return updateMessage(thread, event.messageId, (message) => {
        const { error: _old, ...rest } = message;
        const failed = event.status !== "complete";
        return {
          ...rest,
          status: event.status,
          error: event.error ?? null,
          finishedAt: now,
          parts: closeThinking(message.parts ?? [], now),
          tools: (message.tools ?? []).map((tool) =>
            tool.status === "running" ? { ...tool, status: failed ? "error" : "done", endedAt: now } : tool,
          ),
          plan: (message.plan ?? []).map((step) => (step.status === "running" ? { ...step, status: "pending" } : step)),
          approvals: (message.approvals ?? []).map((approval) =>
            approval.status !== "pending"
              ? approval
              : { ...approval, status: "denied", ...(approval.secret && { secret: { ...approval.secret, status: "cancelled" as const } }) },
          ),
        };
      });
    default:
      // threadCreated and threadDeleted are the store's; a type this interface does not know changes nothing.
      return thread;
  }
}
