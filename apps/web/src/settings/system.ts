// The rules behind the AI Tokenomics, Terminal and Logging pages: the compaction choices, the terminal's
// environment variables and the name an export of the logs proposes.

import type { AgentKind, LogLevel, TokenSettings } from "../ipc/types";

export const compactLevels = [0, 128_000, 256_000, 512_000];
export const warnLevels = [100_000, 150_000, 200_000, 300_000];

/** The compaction choices, with a stored value that is none of them in its sorted place. */
export function compactChoices(stored: number): number[] {
  return compactLevels.includes(stored) ? compactLevels : [...compactLevels, stored].sort((a, b) => a - b);
}

export const compactKeys: Record<AgentKind, keyof TokenSettings> = {
  claude: "claudeCompactWindow",
  codex: "codexCompactWindow",
  antigravity: "antigravityCompactWindow",
  opencode: "opencodeCompactWindow",
  api: "apiCompactWindow",
};

export type Env = Readonly<Record<string, string | null>>;

/** "NAME", or "NAME_" and the first free number from 2 upward. */
export function newVariableName(env: Env): string {
  if (!Object.hasOwn(env, "NAME")) return "NAME";
  let n = 2;
  while (Object.hasOwn(env, `NAME_${n}`)) n += 1;
  return `NAME_${n}`;
}

/**
 * The variables after renaming one in its place; an empty name takes it out. A name another variable
 * holds is refused with the sentence to show, so no value is overwritten.
 */
export function renameVariable(env: Env, from: string, to: string): { env: Env } | { error: string } {
  const name = to.trim();
  if (name === from) return { env };
  if (name === "") {
    const { [from]: _, ...rest } = env;
    return { env: rest };
  }
  if (Object.hasOwn(env, name)) return { error: `There is already a variable named ${name}` };
  return { env: Object.fromEntries(Object.entries(env).map(([key, value]) => [key === from ? name : key, value])) };
}

export const logLevels: readonly { value: LogLevel; label: string }[] = [
  { value: "trace", label: "Trace" },
  { value: "debug", label: "Debug" },
  { value: "info", label: "Info" },
  { value: "warning", label: "Warning" },
  { value: "error", label: "Error" },
  { value: "off", label: "Off" },
];

export const levelName = (level: string) => logLevels.find((entry) => entry.value === level)?.label ?? level;

const pad = (n: number) => String(n).padStart(2, "0");

/** quorbelin-logs-20261213T041500.zip, in UTC. */
export function exportName(now: Date): string {
  const date = `${now.getUTCFullYear()}${pad(now.getUTCMonth() + 1)}${pad(now.getUTCDate())}`;
  const time = `${pad(now.getUTCHours())}${pad(now.getUTCMinutes())}${pad(now.getUTCSeconds())}`;
  return `quorbelin-logs-${date}T${time}.zip`;
}
