// The interface's own slash commands and the names an agent's commands may become chips under.

import type { AgentKind, ProviderSlashCommand } from "../ipc/types";

export interface BuiltinCommand {
  name: string;
  runs: "pick" | "send" | "agent";
  description: string;
}

export const builtinCommands: readonly BuiltinCommand[] = [
  { name: "/model", runs: "pick", description: "Switch the response model for this chat" },
  { name: "/plan", runs: "pick", description: "Switch this chat into plan mode" },
  { name: "/default", runs: "pick", description: "Switch this chat back to normal mode" },
  { name: "/goal", runs: "agent", description: "Keep working until a condition is met" },
  { name: "/new", runs: "send", description: "Start a fresh chat in this project" },
  { name: "/clear", runs: "send", description: "Delete this chat's messages and start the agent fresh" },
  { name: "/compact", runs: "send", description: "Summarise the conversation to free context" },
];

/** The built-in command the interface carries out itself, when the text is exactly its name. */
export function localCommand(text: string): BuiltinCommand | null {
  return builtinCommands.find((command) => command.runs !== "agent" && command.name === text) ?? null;
}

/** The command names (without "/") that may become chips: every offered command but the local ones. */
export function agentCommandNames(kind: AgentKind, provided: readonly ProviderSlashCommand[]): Set<string> {
  if (kind === "antigravity") return new Set();
  const builtinNames = new Set(builtinCommands.map((command) => command.name.slice(1)));
  const names = new Set<string>();
  for (const command of builtinCommands) if (command.runs === "agent" && !(kind === "opencode" && command.name === "/goal")) names.add(command.name.slice(1));
  for (const command of provided) {
    const name = command.name.replace(/^\//u, "");
    if (builtinNames.has(name) || name.startsWith("claude:")) continue;
    names.add(name);
  }
  return names;
}
