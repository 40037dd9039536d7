// What the layout reads off the shown chat: its queue, whether it works, its last settled message, the
// background tasks its replies started, and the person's sent messages that Up and Down walk through.

import { useMemo } from "react";
import { isWorking, queuedMessages } from "../composer/state";
import type { Thread } from "../ipc/types";

/** The person's own sent messages, oldest first, a repeat kept once. */
function useSentHistory(thread: Thread | null) {
  const messages = thread?.messages ?? [];
  const historyIds = messages.filter((message) => message.role === "user" && !message.queued).map((message) => `${message.id}\n${message.text}`).join("\0");
  return useMemo(() => {
    const entries: { id: string; text: string }[] = [];
    for (const message of messages) {
      if (message.role !== "user" || message.queued) continue;
      const text = message.text.trim();
      if (!text) continue;
      if (entries.at(-1)?.text === text) entries[entries.length - 1] = { id: message.id, text };
      else entries.push({ id: message.id, text });
    }
    return entries;
  }, [historyIds]); // eslint-disable-line react-hooks/exhaustive-deps
}

/** `sendInFlight`: a send to this chat has not been answered yet. */
export function useChatFacts(thread: Thread | null, sendInFlight: boolean) {
  const messages = thread?.messages ?? [];
  const queued = useMemo(() => queuedMessages(thread), [thread]);
  const working = isWorking(thread, sendInFlight);
  const lastSettled = [...messages].reverse().find((message) => !message.queued);
  const compacting = working && !!lastSettled && (!!(lastSettled as { compacting?: boolean }).compacting || (lastSettled.role === "user" && lastSettled.text.trim() === "/compact"));
  const background = messages.flatMap((message) => message.background);
  const backgroundRunning = background.some((task) => task.status === "running" || task.status === "waiting");
  const history = useSentHistory(thread);
  return { queued, working, lastSettled, compacting, background, backgroundRunning, history };
}
