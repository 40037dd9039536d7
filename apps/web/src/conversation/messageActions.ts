// What the transcript's rows can do with a message: put the project's files back to the checkpoint taken
// before it, fork a new chat at a reply, and send a message again. The set of messages that have a
// checkpoint is asked of the engine whenever it may have changed: another thread or project, or a turn that
// started or ended. Everything goes through the thread store; failures land in the chat's own error line.

import { useEffect, useMemo, useRef, useState } from "react";
import { attachmentsNotMentioned } from "../composer/state";
import type { Message, Thread } from "../ipc/types";
import { confirm } from "../shell";
import type { ThreadStore } from "../threads/store";
import type { DraftStore } from "./drafts";
import type { Sending } from "./sending";

const noIds: ReadonlySet<string> = new Set();

export const restoreQuestion =
  "Put the project's files back as they were before this message? Changes made since, by the agent or by you, are discarded, and this message and the ones after it are removed.";

export interface CheckpointsInput {
  threadId: string | null;
  projectId: string | null;
  working: boolean;
  store: Pick<ThreadStore, "checkpoints">;
}

/**
 * The ids of the thread's messages that have a checkpoint. Empty for a chat without a thread or project;
 * a failed query keeps the set already known, and an answer overtaken by a newer question is dropped.
 */
export function useCheckpoints({ threadId, projectId, working, store }: CheckpointsInput): ReadonlySet<string> {
  const [held, setHeld] = useState<{ threadId: string; ids: ReadonlySet<string> } | null>(null);
  const asked = useRef(0);
  useEffect(() => {
    const n = ++asked.current;
    if (threadId === null || projectId === null) return;
    store.checkpoints(threadId).then(
      (ids) => {
        if (n === asked.current) setHeld({ threadId, ids: new Set(ids) });
      },
      () => {},
    );
  }, [threadId, projectId, working, store]);
  useEffect(() => () => void ++asked.current, []);
  return held && projectId !== null && held.threadId === threadId ? held.ids : noIds;
}

export interface MessageActionsInput {
  thread: Thread | null;
  working: boolean;
  projectPath: string | null;
  store: Pick<ThreadStore, "restoreCheckpoint" | "forkThread">;
  drafts: DraftStore;
  dispatch: Sending["dispatch"];
  attempt: (action: () => Promise<unknown>) => void;
}

export interface MessageActions {
  onRestore?: (message: Message) => void;
  onFork?: (message: Message) => void;
  onRetry?: (message: Message) => void;
}

/**
 * Restore, fork and retry for the shown thread. A subagent's thread is read-only, so it offers none of
 * them: they would change a conversation its parent's agent owns. The actions read the chat as it is
 * when they are used, so they keep their identity while a reply streams and the rows are not drawn
 * again for them.
 */
export function useMessageActions(input: MessageActionsInput): MessageActions {
  const latest = useRef(input);
  latest.current = input;
  const threadId = input.thread?.id ?? null;
  const readOnly = !!input.thread?.parent;

  return useMemo(() => {
    if (threadId === null || readOnly) return {};
    const onRestore = (message: Message) => {
      const { working, store, drafts, projectPath, attempt } = latest.current;
      if (working) return;
      attempt(async () => {
        if (!(await confirm(restoreQuestion, { title: "Restore checkpoint", kind: "warning" }))) return;
        await store.restoreCheckpoint(threadId, message.id);
        refillDraft(drafts, threadId, message, projectPath);
      });
    };
    const onFork = (message: Message) => latest.current.attempt(() => latest.current.store.forkThread(threadId, message.id));
    const onRetry = (message: Message) => {
      // Sent as it was; a refusal shows in the error line and leaves the draft as the person has it.
      if (!latest.current.working) void latest.current.dispatch(message.text, message.attachments, false, false, null);
    };
    return { onRestore, onFork, onRetry };
  }, [threadId, readOnly]);
}

/**
 * After a restore the removed message comes back into the composer, so the person can change it and send
 * it again; a draft the person already started is never replaced.
 */
export function refillDraft(drafts: DraftStore, key: string, message: Message, projectPath: string | null): void {
  const draft = drafts.get(key);
  if (draft.text.trim() !== "" || draft.attachments.length > 0) return;
  drafts.change(key, () => ({ text: message.text, attachments: attachmentsNotMentioned(message.text, message.attachments, projectPath) }));
}
