// Shared by the subagent panel and the subagent rows: a subagent's name, its status, and a clock that ticks
// while something runs.

import { useEffect, useState } from "react";
import type { Thread, ToolCall } from "../ipc/types";

/** The label of a subagent call: its description, else its kind, else the tool's name. */
export function subagentName(call: Pick<ToolCall, "name" | "subagent">): string {
  return call.subagent?.description || call.subagent?.kind || call.name;
}

export type SubagentTone = "subtle" | "accent" | "success" | "danger";

export const subagentStatus: Record<ToolCall["status"], { tone: SubagentTone; text: string }> = {
  pending: { tone: "subtle", text: "Queued" },
  running: { tone: "accent", text: "Running" },
  done: { tone: "success", text: "Completed" },
  error: { tone: "danger", text: "Failed" },
};

/** The dot colour of each status tone. */
export const subagentDotColour: Record<SubagentTone, string> = {
  subtle: "var(--text-subtle)",
  accent: "var(--accent)",
  success: "var(--success)",
  danger: "var(--danger)",
};

export const isActiveCall = (call: Pick<ToolCall, "status">) => call.status === "pending" || call.status === "running";

/** "Now", refreshed every second while `ticking`; otherwise read at render. */
export function useNow(ticking: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!ticking) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [ticking]);
  return ticking ? now : Date.now();
}

/**
 * The tool calls of the current turn, in order: those of the replies after the person's last message.
 * A steer joins the running turn rather than starting one, so it does not count as that message.
 */
export function currentTurnTools(thread: Pick<Thread, "messages">): ToolCall[] {
  const { messages } = thread;
  let start = messages.length;
  while (start > 0 && !(messages[start - 1].role === "user" && !messages[start - 1].steer)) start--;
  return messages.slice(start).flatMap((message) => (message.role === "assistant" ? message.tools : []));
}

/** How long a tool call ran (or runs, until `now`); null when its start is not known. */
export function toolElapsed(call: Pick<ToolCall, "startedAt" | "endedAt">, now: number): number | null {
  if (call.startedAt === null) return null;
  return Math.max(0, (call.endedAt ?? now) - call.startedAt);
}
