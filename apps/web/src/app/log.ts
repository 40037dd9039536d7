// The page's own errors and console output, forwarded to the application's window log.

import { invoke } from "../shell";
import type { LogLevel } from "../ipc/types";

const rank: Record<LogLevel, number> = { off: 0, error: 1, warning: 2, info: 3, debug: 4, trace: 5 };

let windowLevel: LogLevel = "info";

/** The workspace sets this from the settings record's `logging.window`. */
export function setWindowLogLevel(level: LogLevel): void {
  windowLevel = level in rank ? level : "info";
}

/** One value as log text: errors with their stack, strings as they are, anything else as JSON. */
export function logText(value: unknown): string {
  if (value instanceof Error) {
    const header = `${value.name}: ${value.message}`;
    const stack = value.stack;
    if (!stack) return header;
    return stack.startsWith(header) ? stack : `${header}\n${stack}`;
  }
  if (typeof value === "string") return value;
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

/** Sends one line at a level unless the window log level hides it; never throws. */
export function logLine(level: Exclude<LogLevel, "off">, values: unknown[]): void {
  if (rank[level] > rank[windowLevel]) return;
  let message: string;
  try {
    message = values.map(logText).join(" ");
  } catch {
    message = values.map((value) => String(value)).join(" ");
  }
  // Straight to the shell: a failed log call is swallowed and never logged again.
  try {
    invoke("log_renderer", { level, message }).catch(() => {});
  } catch {
    // nothing to do
  }
}

const consoleLevels = [
  ["error", "error"],
  ["warn", "warning"],
  ["info", "info"],
  ["log", "debug"],
  ["debug", "trace"],
] as const;

let installed = false;

export function installLogForwarding(): void {
  if (installed) return;
  installed = true;
  window.addEventListener("error", (event: ErrorEvent) => {
    if (event.error !== undefined && event.error !== null) logLine("error", [event.error]);
    else logLine("error", [`${event.message} (${[event.filename, event.lineno, event.colno].join(":")})`]);
  });
  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    logLine("error", ["Unhandled promise rejection:", event.reason]);
  });
  for (const [method, level] of consoleLevels) {
    const own = console[method].bind(console);
    console[method] = (...values: unknown[]) => {
      own(...values);
      logLine(level, values);
    };
  }
}
