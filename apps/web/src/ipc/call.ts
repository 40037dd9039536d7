// The one command call of the interface: the shell's call, timed when profiling is switched on, and with
// every failure written to the application's window log.

import { invoke } from "../shell";
import type { ReplySize } from "../shell/transport";
import { errorText } from "../shared/format";

export type CommandArgs = object;

/** Timing is on exactly when browser storage holds "1" under this key (read on every call). */
export const PROFILE_KEY = "quorbelinProfile";

export function timingOn(): boolean {
  try {
    return localStorage.getItem(PROFILE_KEY) === "1";
  } catch {
    return false;
  }
}

function isPlainArgs(args: unknown): args is Record<string, unknown> {
  return (
    typeof args === "object" &&
    args !== null &&
    !Array.isArray(args) &&
    !(args instanceof ArrayBuffer) &&
    !ArrayBuffer.isView(args)
  );
}

/** The thread a failed call concerns: its `threadId`, or for commands about threads their `id`. */
export function failureThread(cmd: string, args: unknown): string | undefined {
  const plain = isPlainArgs(args) ? args : {};
  if (typeof plain.threadId === "string") return plain.threadId;
  if (cmd.includes("thread") && typeof plain.id === "string") return plain.id;
  return undefined;
}

function logFailure(cmd: string, args: unknown, error: unknown): void {
  // Logging goes through the shell itself, so a failing log call can never log again.
  if (cmd === "log_renderer") return;
  const threadId = failureThread(cmd, args);
  const entry: Record<string, string> = { level: "warning", message: `${cmd} failed: ${errorText(error)}` };
  if (threadId !== undefined) entry.threadId = threadId;
  invoke("log_renderer", entry).catch(() => {});
}

/** Calls a native command with one object of lowerCamelCase arguments; rejects with its error unchanged. */
export async function callCommand<T = unknown>(cmd: string, args?: CommandArgs): Promise<T> {
  const timed = timingOn();
  const start = timed ? performance.now() : 0;
  // The size comes from the answer's own text: writing a large answer out again only to count it would
  // add its cost to the very time being measured.
  let detail: Partial<ReplySize> = {};
  let result: T;
  try {
    result = await invoke<T>(cmd, args, timed ? (reply) => (detail = reply) : undefined);
  } catch (error) {
    logFailure(cmd, args, error);
    throw error;
  }
  if (timed) performance.measure(`ipc:${cmd}`, { start, end: performance.now(), detail });
  return result;
}

/** Runs `step`, measured under `name` while timing is on. */
export function timedStep<T>(name: string, step: () => T): T {
  if (!timingOn()) return step();
  const start = performance.now();
  const result = step();
  performance.measure(name, { start, end: performance.now() });
  return result;
}

/** Records a performance mark of that name while timing is on. */
export function profileMark(name: string): void {
  if (timingOn()) performance.mark(name);
}

declare global {
  interface Window {
    quorbelinReport?: () => void;
  }
}

/** Prints the page's measures, marks and DOMContentLoaded time to the console. */
export function quorbelinReport(): void {
  const measures = performance.getEntriesByType("measure") as PerformanceMeasure[];
  console.table(
    measures.map((entry) => {
      const bytes = (entry.detail as { bytes?: number } | null)?.bytes;
      return { name: entry.name, ms: Math.round(entry.duration), kilobytes: bytes === undefined ? 0 : bytes / 1024 };
    }),
  );
  console.table(performance.getEntriesByType("mark").map((entry) => ({ name: entry.name, atMs: Math.round(entry.startTime) })));
  const navigation = performance.getEntriesByType("navigation")[0] as PerformanceNavigationTiming | undefined;
  if (navigation) console.log(`DOMContentLoaded at ${Math.round(navigation.domContentLoadedEventEnd)}ms`);
}

/** Run once when the page's script starts: offers `quorbelinReport` on the window while timing is on. */
export function installTimingReport(): void {
  if (timingOn()) window.quorbelinReport = quorbelinReport;
}
