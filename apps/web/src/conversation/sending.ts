// Sending the composer's draft and stopping the turn. A send names its chat when it starts: the person
// may move to another chat while it is in flight, and the answer (or its failure) still lands in the chat
// it was sent from. A send from the chat not created yet follows the thread it created.

import { useCallback, useEffect, useRef, useState } from "react";
import { afterSend, attachmentsNotMentioned, escapePress, restoreDraft } from "../composer/state";
import type { Attachment } from "../ipc/types";
import { errorText } from "../shared/format";
import type { NewThreadOptions, ThreadStore } from "../threads/store";
import { emptyDraft, type DraftStore } from "./drafts";

interface InFlight {
  n: number;
  /** The chat the message goes to: "new" until the thread for it is created. */
  target: string;
  /** The chat whose composer waits for the send, if any. */
  holding: string | null;
}

export interface SendingInput {
  chatKey: string;
  threadId: string | null;
  store: ThreadStore;
  drafts: DraftStore;
  /** The project a new chat is created in. */
  projectId: string | null;
  projectPath: string | null;
  newThreadOptions: NewThreadOptions;
  setError: (key: string, error: string | null) => void;
  /** Told after every send the engine took. */
  onSent: () => void;
}

export interface Sending {
  /**
   * Sends a text to a chat (the shown one unless `target` names another). A failed send shows its error
   * there and, with `restore`, puts the text back into that chat's draft.
   */
  dispatch: (text: string, attachments: Attachment[], restore: boolean, queue: boolean, holding: string | null, target?: string) => Promise<{ sent: boolean; target: string }>;
  /** Sends the shown chat's draft; what was sent leaves the draft once the engine took it. */
  sendDraft: (queue: boolean) => Promise<void>;
  /** Stops the shown chat's turn. */
  stop: () => void;
  /** A send to the shown chat is in flight. */
  toShownChat: boolean;
  /** The shown chat's composer waits for its send. */
  sending: boolean;
}

export function useSending({ chatKey, threadId, store, drafts, projectId, projectPath, newThreadOptions, setError, onSent }: SendingInput): Sending {
  const [inFlight, setInFlight] = useState<InFlight[]>([]);
  const seq = useRef(0);
  const sent = useRef(onSent);
  sent.current = onSent;

  const dispatch = useCallback(
    async (text: string, attachments: Attachment[], restore: boolean, queue: boolean, holding: string | null, target = chatKey) => {
      const n = ++seq.current;
      let to = target;
      setError(to, null);
      setInFlight((held) => [...held, { n, target: to, holding }]);
      try {
        await store.send(to === "new" ? null : to, text, attachments, newThreadOptions, projectId, queue, (id) => {
          to = id;
          setInFlight((held) => held.map((entry) => (entry.n === n ? { ...entry, target: id } : entry)));
        });
        sent.current();
        return { sent: true, target: to };
      } catch (failure) {
        setError(to, errorText(failure));
        if (restore) drafts.change(to, (draft) => restoreDraft(draft, text, attachmentsNotMentioned(text, attachments, projectPath)));
        return { sent: false, target: to };
      } finally {
        setInFlight((held) => held.filter((entry) => entry.n !== n));
      }
    },
    [chatKey, store, drafts, newThreadOptions, projectId, projectPath, setError],
  );

  const sendDraft = useCallback(
    async (queue: boolean) => {
      const here = chatKey;
      const draft = drafts.get(here);
      const text = draft.text.trim();
      const result = await dispatch(text, drafts.attachmentsToSend(text, draft.attachments, projectPath), false, queue, here, here);
      if (result.sent) {
        drafts.change(here, (now) => afterSend(now, draft.text, draft.attachments));
      } else if (result.target !== here) {
        // The chat was created but the message was refused: the draft moves to the new chat.
        const left = drafts.get(here);
        drafts.change(result.target, (there) => restoreDraft(there, left.text, left.attachments));
        drafts.change(here, () => emptyDraft);
      }
    },
    [chatKey, drafts, projectPath, dispatch],
  );

  const stop = useCallback(() => {
    if (!threadId) return;
    const key = chatKey;
    setError(key, null);
    store.cancelTurn(threadId).catch((failure: unknown) => setError(key, errorText(failure)));
  }, [threadId, chatKey, store, setError]);

  return {
    dispatch,
    sendDraft,
    stop,
    toShownChat: inFlight.some((entry) => entry.target === chatKey),
    sending: inFlight.some((entry) => entry.holding === chatKey),
  };
}

/** Two Escapes within half a second stop the turn, unless a menu, a dialog or the approval bar is open. */
export function useDoubleEscape(working: boolean, chatKey: string, stop: () => void): void {
  const escape = useRef(0);
  useEffect(() => {
    escape.current = 0;
  }, [working, chatKey]);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      const blocked = !!document.querySelector('[role="menu"],[role="listbox"],[role="dialog"],[aria-label="Approval request"]');
      const next = escapePress(escape.current, event.timeStamp, working && !event.repeat && !event.isComposing && !blocked);
      escape.current = next.last;
      if (next.stop) stop();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [working, stop]);
}
