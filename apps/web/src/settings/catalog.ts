// What the Agents, Skills, Hooks and CLIs pages show, as plain rules over the engine's lists: the
// filters and searches, the switch lists kept in the settings, the hooks' titles and summaries, and the
// two agent programs' self-reports read as one kind of table.

import type { Agent, AgentKind, ClaudeInfo, CodexInfo, PluginHook, Skill } from "../ipc/types";
import { agentKinds, agentLabels } from "../shared/labels";

/** Case-insensitive: every word of the search, as typed, inside the joined text. */
function matches(search: string, ...texts: (string | null | undefined)[]): boolean {
  const wanted = search.trim().toLowerCase();
  if (wanted === "") return true;
  return texts
    .filter((text): text is string => !!text)
    .join(" ")
    .toLowerCase()
    .includes(wanted);
}

export function shownAgents(agents: readonly Agent[], primaryOnly: boolean, search: string): Agent[] {
  return agents.filter((agent) => (!primaryOnly || agent.primary) && matches(search, agent.name, agent.title, agent.description));
}

export type SkillFilter = "all" | "on" | "off";

export function shownSkills(skills: readonly Skill[], filter: SkillFilter, search: string): Skill[] {
  return skills.filter((skill) => (filter === "all" || skill.enabled === (filter === "on")) && matches(search, skill.name, skill.description));
}

/**
 * A list of names switched off (skills, plug-ins) after one is switched: on takes every copy out, off
 * adds it once, so switching back and forth never repeats a name.
 */
export function switchedOff(list: readonly string[], name: string, on: boolean): string[] {
  if (on) return list.filter((held) => held !== name);
  return list.includes(name) ? [...list] : [...list, name];
}

/** The empty-list line of a filtered list. */
export function nothingShown(search: string, filtered: string, none: string): string {
  if (search.trim() !== "") return `Nothing matches “${search.trim()}”`;
  return filtered || none;
}

/** A skill's path as its tooltip says it: inside the skills folder, relative to it; else home as "~". */
export function skillPlace(path: string, dir: string, home: (path: string) => string): string {
  const root = dir.endsWith("/") ? dir : `${dir}/`;
  if (dir !== "" && path.startsWith(root)) return path.slice(root.length);
  return home(path);
}

const shellTools = new Set(["Bash", "bash", "run_command", "execute_command", "shell"]);

/** Whether a matcher names shell tools only (no matcher names every tool). */
export function shellOnly(matcher: string | null): boolean {
  const names = (matcher ?? "")
    .split("|")
    .map((name) => name.trim())
    .filter(Boolean);
  return names.length > 0 && names.every((name) => shellTools.has(name));
}

export function hookTitle(hook: Pick<PluginHook, "event" | "matcher">): string {
  const shell = shellOnly(hook.matcher);
  const object = shell ? "shell commands" : "tool calls";
  switch (hook.event) {
    case "userPromptSubmit":
      return "When a prompt is sent";
    case "sessionStart":
      return "When a session starts";
    case "preToolUse":
      return `Before ${object}`;
    case "permissionRequest":
      return shell ? "When a shell command asks permission" : "When a tool asks permission";
    case "postToolUse":
      return `After ${object}`;
    case "preCompact":
      return "Before compacting";
    case "postCompact":
      return "After compacting";
    case "subagentStart":
      return "When a subagent starts";
    case "subagentStop":
      return "When a subagent stops";
    case "stop":
      return "After each turn";
    case "interrupt":
      return "When a turn is interrupted";
    case "sessionEnd":
      return "When a session ends";
    default:
      return hook.event;
  }
}

const withArticle = (word: string) => `${/^[aeiou]/i.test(word) ? "An" : "A"} ${word}`;

/** The line under a hook's title for handlers that are no command; none for commands. */
export function handlerSummary(handler: PluginHook["handler"]): string | null {
  const text = (key: string) => (typeof handler[key] === "string" ? (handler[key] as string) : "");
  switch (handler.type) {
    case "command":
      return null;
    case "builtin":
      return text("description") || `Unknown built-in: ${text("name")}`;
    case "mcpTool":
      return `${text("server")} → ${text("tool")}`;
    case "prompt":
    case "agent":
      return `${withArticle(handler.type)} hook`;
    case "unsupported":
      return `${withArticle(text("kind"))} hook`;
    default:
      return `${withArticle(handler.type)} hook`;
  }
}

/** Which agent kinds leave a hook out: none, all ("Not run") or some ("Not run by" and their names). */
export function notRunText(runBy: readonly AgentKind[]): string | null {
  const missing = agentKinds.filter((kind) => !runBy.includes(kind));
  if (missing.length === 0) return null;
  if (missing.length === agentKinds.length) return "Not run";
  return `Not run by ${missing.map((kind) => agentLabels[kind]).join(", ")}`;
}

export function hookCount(count: number): string {
  return `${count} ${count === 1 ? "hook" : "hooks"}`;
}

export type CliKind = "claude" | "codex";

export interface FlagRow {
  name: string;
  detail: string;
  enabled: boolean | null;
  /** Kept by the filter pill: on for Claude Code, stable for Codex. */
  kept: boolean;
}

export interface ModelRow {
  id: string;
  name: string;
  contextWindow: number | null;
  efforts: string[];
  tag: string | null;
}

export interface CliView {
  version: string;
  path: string;
  flags: FlagRow[];
  models: ModelRow[];
}

export const cliNames: Record<CliKind, { label: string; program: string; pill: string; noFlags: string }> = {
  claude: {
    label: "Claude Code",
    program: "claude",
    pill: "On only",
    noFlags: "Claude Code has not cached its feature gates yet. Start it once, then read again.",
  },
  codex: { label: "Codex", program: "codex", pill: "Stable only", noFlags: "Nothing matches." },
};

export function claudeView(info: ClaudeInfo): CliView {
  return {
    version: info.version,
    path: info.path,
    flags: info.features.map((flag) => ({ name: flag.name, detail: flag.value, enabled: flag.enabled, kept: flag.enabled === true })),
    models: info.models.map((model) => ({
      id: model.id,
      name: model.name,
      contextWindow: model.contextWindow,
      efforts: model.efforts,
      tag: model.fastMode ? "fast" : null,
    })),
  };
}

export function codexView(info: CodexInfo): CliView {
  return {
    version: info.version,
    path: info.path,
    flags: info.features.map((flag) => ({ name: flag.name, detail: flag.stage, enabled: flag.enabled, kept: flag.stage === "stable" })),
    models: info.models.map((model) => ({
      id: model.slug,
      name: model.displayName,
      contextWindow: model.contextWindow,
      efforts: model.efforts,
      tag: model.multiAgent,
    })),
  };
}

export function shownFlags(flags: readonly FlagRow[], keptOnly: boolean, search: string): FlagRow[] {
  return flags.filter((flag) => (!keptOnly || flag.kept) && matches(search, `${flag.name} ${flag.detail}`));
}

/** The line under an empty flag table. */
export function noFlagsText(kind: CliKind, flagCount: number): string {
  return flagCount === 0 ? cliNames[kind].noFlags : "Nothing matches.";
}

export function flagsOnText(flags: readonly FlagRow[]): string {
  return `${flags.filter((flag) => flag.enabled === true).length} of ${flags.length} flags on`;
}

export function contextText(tokens: number | null): string | null {
  return tokens === null ? null : `${Math.round(tokens / 1000)}k`;
}

export type Diagnostic = "doctor" | "mcp" | "plugins";

export const diagnosticTitles: Record<Diagnostic, string> = { doctor: "doctor", mcp: "mcp list", plugins: "plugin list" };

export function diagnosticOutput(output: string): string {
  return output.trim() === "" ? "Nothing to report." : output;
}
