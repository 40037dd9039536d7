// What pressing Send does with the composer's text. In order: a queued message being edited is saved; an
// empty composer under a finished plan builds the plan; a question being answered in the composer takes
// the text as its answer; the interface's own commands ("/plan", "/clear", "/new", "/model", "/compact")
// are carried out here, never sent; "stop" while a goal runs stops it; a chat idle for long with a large
// context asks first whether to compact; anything else is sent.

import { useCallback, useState } from "react";
import type { UpdateSettings } from "../app/settings";
import { localCommand } from "../composer/slashTable";
import { isGoalStop, resumeWarning, type Draft } from "../composer/state";
import type { Message, Settings, Thread } from "../ipc/types";
import { confirm } from "../shell";
import { capitalize, errorText } from "../shared/format";
import type { ThreadStore } from "../threads/store";
import { emptyDraft, type DraftStore } from "./drafts";
import type { Sending } from "./sending";

export interface SubmitInput {
  thread: Thread | null;
  chatKey: string;
  /** The project a "/new" chat opens in. */
  projectId: string | null;
  projectPath: string | null;
  store: ThreadStore;
  drafts: DraftStore;
  settings: Settings;
  updateSettings: UpdateSettings;
  /** What the composer shows, and whether it is a queued message being edited. */
  shown: Draft;
  editing: boolean;
  saveEdit: (text: string) => void;
  missingFolder: string | null;
  working: boolean;
  /** The last message that is not queued. */
  lastSettled: Message | undefined;
  plan: string | null;
  implement: (inNewThread: boolean) => Promise<void>;
  typingAnswer: boolean;
  answer: (text: string) => void;
  sendDraft: Sending["sendDraft"];
  dispatch: Sending["dispatch"];
  stop: Sending["stop"];
  attempt: (action: () => Promise<unknown>) => void;
  setError: (key: string, error: string | null) => void;
  openModelPicker: () => void;
  onNewChat?: (projectId: string | null) => void;
}

export function useSubmit(input: SubmitInput) {
  const { thread, chatKey, projectId, projectPath, store, drafts, settings, updateSettings, shown, editing, saveEdit, missingFolder, working, lastSettled } = input;
  const { plan, implement, typingAnswer, answer, sendDraft, dispatch, stop, attempt, setError, openModelPicker, onNewChat } = input;
  const [idlePrompt, setIdlePrompt] = useState<{ threadId: string; messageId: string } | null>(null);
  const [dontAsk, setDontAsk] = useState(false);

  const clearText = useCallback(() => drafts.change(chatKey, (draft) => ({ ...draft, text: "" })), [drafts, chatKey]);

  const clearChat = useCallback(async () => {
    if (!thread) return;
    const ok = await confirm(`Clear ${capitalize(thread.title)}? Its messages are deleted and the agent forgets this conversation.`, { title: "Clear chat", kind: "warning" });
    if (!ok) return;
    drafts.change(thread.id, () => emptyDraft);
    attempt(() => store.clearThread(thread.id));
  }, [thread, drafts, attempt, store]);

  // The interface's own commands, typed and sent or picked from the menu.
  const runLocal = useCallback(
    (text: string): boolean => {
      if (!localCommand(text)) return false;
      clearText();
      if (text === "/plan" || text === "/default") {
        if (thread?.agent === "antigravity") setError(chatKey, "Plan mode is not supported by Antigravity.");
        else if (thread) attempt(() => store.setPlanMode(thread.id, text === "/plan"));
      } else if (text === "/clear") {
        if (thread) void clearChat();
      } else if (text === "/new") onNewChat?.(projectId);
      else if (text === "/model") openModelPicker();
      else if (text === "/compact" && thread) void dispatch("/compact", [], true, false, null);
      return true;
    },
    [chatKey, thread, attempt, store, clearChat, onNewChat, projectId, dispatch, clearText, setError, openModelPicker],
  );

  const submit = useCallback(
    (queue: boolean) => {
      const text = shown.text.trim();
      if (missingFolder) return;
      if (editing && thread) return saveEdit(text);
      if (plan !== null && text === "" && shown.attachments.length === 0) return void implement(false);
      if (typingAnswer) {
        if (text === "") return;
        clearText();
        return answer(text);
      }
      if (shown.attachments.length === 0) {
        if (runLocal(text)) return;
        if (working && thread?.goal && isGoalStop(text)) {
          clearText();
          return stop();
        }
      }
      if (text === "" && shown.attachments.length === 0) return;
      if (thread && !working && settings.tokens.askBeforeResume && resumeWarning(thread, Date.now(), settings.tokens.warnAbove) && lastSettled)
        return setIdlePrompt({ threadId: thread.id, messageId: lastSettled.id });
      void sendDraft(queue);
    },
    [shown, editing, thread, saveEdit, plan, typingAnswer, working, settings.tokens, lastSettled, implement, answer, clearText, stop, sendDraft, missingFolder, runLocal],
  );

  // The idle question, while the chat is still as it was when it was asked.
  const prompt =
    idlePrompt && thread && idlePrompt.threadId === thread.id && !working && lastSettled?.id === idlePrompt.messageId ? resumeWarning(thread, Date.now(), settings.tokens.warnAbove) : null;
  const answerIdle = (compact: boolean) => {
    setIdlePrompt(null);
    if (dontAsk) void updateSettings((current) => ({ ...current, tokens: { ...current.tokens, askBeforeResume: false } })).catch((f: unknown) => setError(chatKey, errorText(f)));
    if (compact) return void dispatch("/compact", [], false, false, null);
    const draft = drafts.get(chatKey);
    if (draft.text.trim() === "" && draft.attachments.length === 0) return;
    drafts.change(chatKey, () => emptyDraft);
    void dispatch(draft.text.trim(), drafts.attachmentsToSend(draft.text, draft.attachments, projectPath), true, false, null);
  };

  return { submit, runLocal, idle: prompt && { ...prompt, dontAsk, setDontAsk, answer: answerIdle } };
}
