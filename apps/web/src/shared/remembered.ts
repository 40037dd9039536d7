// The choices a new chat starts with, remembered in browser storage by the composer's pickers.

import type { AccessMode, AgentKind } from "../ipc/types";

const accessModes: readonly AccessMode[] = ["supervised", "auto-accept-edits", "auto", "full-access"];
const compactWindows = [0, 128000, 256000, 512000];

export const defaultEfforts: Record<AgentKind, readonly string[]> = {
  claude: ["low", "medium", "high", "xhigh", "max"],
  codex: ["low", "medium", "high", "xhigh"],
  antigravity: ["low", "medium", "high", "xhigh", "max"],
  opencode: ["low", "medium", "high"],
  api: ["low", "medium", "high"],
};

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // storage refused: nothing is remembered
  }
}

export function validEffort(kind: AgentKind, level: string | null | undefined): string | null {
  return level && defaultEfforts[kind]?.includes(level) ? level : null;
}

export function lastAccessMode(): AccessMode {
  const stored = read("quorbelin-access-mode");
  return accessModes.includes(stored as AccessMode) ? (stored as AccessMode) : "full-access";
}

export function rememberAccessMode(mode: AccessMode): void {
  write("quorbelin-access-mode", mode);
}

export function lastEffort(kind: AgentKind): string | null {
  return validEffort(kind, read(`quorbelin-effort-${kind}`));
}

export function rememberEffort(kind: AgentKind, level: string | null): void {
  write(`quorbelin-effort-${kind}`, level);
}

export function lastCompactWindow(kind: AgentKind): number | null {
  const stored = read(`quorbelin-compact-window-${kind}`);
  if (stored === null || stored.trim() === "") return null;
  const value = Number(stored);
  return compactWindows.includes(value) ? value : null;
}

export function rememberCompactWindow(kind: AgentKind, value: number | null): void {
  write(`quorbelin-compact-window-${kind}`, value === null ? null : String(value));
}
