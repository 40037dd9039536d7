// The shown chat's queued messages: editing one in the composer, steering, removing and resuming. While a
// queued message is edited the composer shows its text instead of the chat's draft; the edit ends when
// the chat changes, and a message that left the queue meanwhile takes its edit into the draft.

import { useCallback, useEffect, useState } from "react";
import { appendToDraft, attachmentsNotMentioned, type Draft } from "../composer/state";
import type { Message, Thread } from "../ipc/types";
import type { ThreadStore } from "../threads/store";
import type { DraftStore } from "./drafts";

interface QueuedEdit {
  chat: string;
  messageId: string;
  draft: Draft;
}

export interface QueueInput {
  thread: Thread | null;
  chatKey: string;
  queued: readonly Message[];
  working: boolean;
  store: ThreadStore;
  drafts: DraftStore;
  /** The chat's draft as last drawn. */
  draft: Draft;
  projectPath: string | null;
  attempt: (action: () => Promise<unknown>) => void;
}

export function useQueue({ thread, chatKey, queued, working, store, drafts, draft, projectPath, attempt }: QueueInput) {
  const [edit, setEdit] = useState<QueuedEdit | null>(null);
  const [steerFlash, setSteerFlash] = useState(false);
  const editing = edit && edit.chat === chatKey ? edit : null;

  useEffect(() => setEdit((held) => (held && held.chat !== chatKey ? null : held)), [chatKey]);
  useEffect(() => {
    if (!edit || edit.chat !== chatKey) return;
    if (queued.some((message) => message.id === edit.messageId)) return;
    drafts.change(edit.chat, (held) => appendToDraft(held, edit.draft.text, edit.draft.attachments));
    setEdit(null);
  }, [queued, edit, chatKey, drafts]);

  /** What the composer shows: the queued message being edited, else the chat's draft. */
  const shown = editing ? editing.draft : draft;
  const setShown = useCallback(
    (change: (draft: Draft) => Draft) => {
      if (editing) setEdit((held) => (held ? { ...held, draft: change(held.draft) } : held));
      else drafts.change(chatKey, change);
    },
    [editing, chatKey, drafts],
  );

  const editQueued = useCallback(
    (message: Message) => {
      if (!thread) return;
      setEdit({ chat: thread.id, messageId: message.id, draft: { text: message.text, attachments: attachmentsNotMentioned(message.text, message.attachments, projectPath) } });
    },
    [thread, projectPath],
  );
  /** Saves the edit as the queued message's new text; the edit ends once the engine took it. */
  const saveEdit = useCallback(
    (text: string) => {
      if (!editing || !thread) return;
      const attachments = drafts.attachmentsToSend(text, editing.draft.attachments, projectPath);
      attempt(async () => {
        await store.editQueued(thread.id, editing.messageId, text, attachments);
        setEdit(null);
      });
    },
    [editing, thread, drafts, projectPath, attempt, store],
  );
  const cancelEdit = useCallback(() => setEdit(null), []);
  /** Up in an empty composer edits the latest queued message. */
  const editLatest = useCallback(() => {
    const latest = queued[queued.length - 1];
    if (!editing && latest && shown.text.trim() === "" && shown.attachments.length === 0) editQueued(latest);
  }, [queued, editing, shown, editQueued]);

  const steerFirst = useCallback(() => {
    if (!thread || !queued[0]) return;
    setSteerFlash(true);
    setTimeout(() => setSteerFlash(false), 150);
    attempt(() => store.steerQueued(thread.id, queued[0].id));
  }, [thread, queued, attempt, store]);
  const steer = useCallback((message: Message) => thread && working && attempt(() => store.steerQueued(thread.id, message.id)), [thread, working, attempt, store]);
  const remove = useCallback((message: Message) => thread && attempt(() => store.removeQueued(thread.id, message.id)), [thread, attempt, store]);
  const resume = useCallback(() => thread && !working && attempt(() => store.resumeQueued(thread.id)), [thread, working, attempt, store]);

  return { editing, shown, setShown, editQueued, saveEdit, cancelEdit, editLatest, steerFirst, steerFlash, steer, remove, resume };
}
