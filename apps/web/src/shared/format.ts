// Text formats shared by every screen. Times and durations are in milliseconds.

import type { AgentStatus } from "../ipc/types";

const pad2 = (n: number) => String(n).padStart(2, "0");
const grouped = (n: number) => n.toLocaleString("en-US");

/** "h:mm AM" on a twelve-hour clock, in local time. */
export function timeOfDay(epochMs: number): string {
  const date = new Date(epochMs);
  const hours = date.getHours();
  return `${hours % 12 || 12}:${pad2(date.getMinutes())} ${hours < 12 ? "AM" : "PM"}`;
}

/** How long ago, in whole minutes, hours or days: "now", "5m", "3h", "2d". */
export function age(epochMs: number, now: number = Date.now()): string {
  const minutes = Math.floor((now - epochMs) / 60_000);
  if (minutes < 1) return "now";
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h`;
  return `${Math.floor(hours / 24)}d`;
}

const byteUnits = ["B", "kB", "MB", "GB"];

/** "999 B", "1.0 kB", "123 kB", "5.0 GB": steps of 1000, one decimal below 100. */
export function byteSize(bytes: number): string {
  let value = bytes;
  let unit = 0;
  while (Math.abs(value) >= 1000 && unit < byteUnits.length - 1) {
    value /= 1000;
    unit++;
  }
  if (unit === 0) return `${grouped(Math.round(value))} B`;
  // The unit is chosen after rounding: 999,999 bytes read "1.0 MB", not "1000 kB".
  if (Math.abs(Math.round(value)) >= 1000 && unit < byteUnits.length - 1) {
    value /= 1000;
    unit++;
  }
  const decimal = Math.abs(Number(value.toFixed(1))) < 100;
  return `${decimal ? value.toFixed(1) : grouped(Math.round(value))} ${byteUnits[unit]}`;
}

/** The last segment of a path, after "/" or "\". */
export function baseName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return path.slice(cut + 1);
}

/** The text before the last "/", or "" when there is none. */
export function parentPath(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut === -1 ? "" : path.slice(0, cut);
}

const homeFolder = /^(?:\/home\/[^/]+|\/Users\/[^/]+|[A-Za-z]:\\Users\\[^\\]+)(?=[/\\]|$)/;

/** A leading home folder written as "~". */
export function shortHome(path: string): string {
  return path.replace(homeFolder, "~");
}

const oneDecimal = (n: number) => String(Math.round(n * 10) / 10);

/** "42s", "5m", "1.5h", "12h". */
export function shortDuration(ms: number): string {
  const seconds = Math.max(0, ms) / 1000;
  if (seconds < 60) return `${Math.floor(seconds)}s`;
  const minutes = seconds / 60;
  if (minutes < 60) return `${Math.floor(minutes)}m`;
  const hours = minutes / 60;
  if (hours < 10) return `${oneDecimal(hours)}h`;
  return `${Math.floor(hours)}h`;
}

/** "42s", "1m 05s", "1h 01m". */
export function clockDuration(ms: number): string {
  const total = Math.floor(Math.max(0, ms) / 1000);
  if (total < 60) return `${total}s`;
  const minutes = Math.floor(total / 60);
  if (minutes < 60) return `${minutes}m ${pad2(total % 60)}s`;
  return `${Math.floor(minutes / 60)}h ${pad2(minutes % 60)}m`;
}

/** Token counts: "999", "1.5k", "12k", "128k", "1m", "1.5m". */
export function tokenCount(tokens: number): string {
  if (tokens < 1000) return grouped(tokens);
  if (tokens < 100_000) return `${oneDecimal(tokens / 1000)}k`;
  // Thousands are rounded first: 999,500 tokens read "1m", not "1000k".
  if (tokens < 1_000_000 && Math.round(tokens / 1000) < 1000) return `${Math.round(tokens / 1000)}k`;
  return `${grouped(Number(oneDecimal(tokens / 1_000_000)))}m`;
}

export function capitalize(text: string): string {
  return text.replace(/^./su, (first) => first.toUpperCase());
}

/** An error's message when it is an error object, otherwise its text form. */
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/**
 * An agent program's state in one line: undefined while it is being detected, null when detection
 * failed.
 */
export function agentStatusText(status: AgentStatus | null | undefined): string {
  if (status === undefined) return "Checking…";
  if (status === null) return "Unavailable";
  if (!status.installed) return status.detail || "Not installed";
  const state = status.signedIn ? "Ready" : "Sign-in required";
  return status.version ? `${state} · v${status.version}` : state;
}
