// Names of the agent kinds and import sources.

import type { AgentKind, ImportSource, Settings } from "../ipc/types";

export const agentLabels: Record<AgentKind, string> = {
  claude: "Claude Code",
  codex: "Codex",
  antigravity: "Antigravity CLI",
  opencode: "OpenCode CLI",
  api: "API",
};

export const agentKinds: readonly AgentKind[] = ["claude", "codex", "antigravity", "opencode", "api"];

/** The kinds that are outside agent programs. */
export const programKinds: readonly AgentKind[] = agentKinds.filter((kind) => kind !== "api");

export const agentLabelSet: ReadonlySet<string> = new Set(Object.values(agentLabels));

export const importLabels: Record<ImportSource, string> = {
  claude: "Claude Code",
  codex: "Codex",
  antigravity: "Antigravity CLI",
  t3: "T3 Code",
  opencode: "OpenCode",
};

/** The agent new tasks start with: the first connected one, else Claude Code. */
export function defaultAgent(settings: Pick<Settings, "agents">): AgentKind {
  return settings.agents[0] ?? "claude";
}

/** The import sources in the order they are offered: the given agent kinds, then T3 Code, then OpenCode. */
export function importOrder(kinds: readonly AgentKind[]): ImportSource[] {
  const sources = kinds.filter((kind): kind is Exclude<AgentKind, "opencode" | "api"> => kind !== "opencode" && kind !== "api");
  return [...sources, "t3", "opencode"];
}
