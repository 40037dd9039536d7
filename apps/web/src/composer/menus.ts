// What the composer's suggestion menus offer: project files and folders after the file symbol, and
// the agent's commands, skills or custom agents after their symbols. Rules only; the hooks that run
// them against the editor are in menuHooks.ts.

import type { Node as PMNode, ResolvedPos } from "@tiptap/pm/model";
import type { EditorState } from "@tiptap/pm/state";
import type { AgentKind, ProviderSlashCommand } from "../ipc/types";
import { builtinCommands, localCommand } from "./slashTable";
import { defaultSigils, type Sigils } from "./sigils";

// ---- Files ----------------------------------------------------------------------------------------

export interface FileItem {
  id: string;
  label: string;
}

/** The text typed since the last chip or the block's start, up to the cursor. */
function runBefore($pos: ResolvedPos): string {
  let text = "";
  $pos.parent.forEach((child: PMNode, offset: number) => {
    if (offset >= $pos.parentOffset) return;
    if (!child.isText) text = "";
    else text += child.text!.slice(0, $pos.parentOffset - offset);
  });
  return text;
}

/** The file symbol being completed before the cursor: its range and the query after it, or none. */
export function fileTrigger(state: EditorState, symbol: string): { from: number; to: number; query: string } | null {
  const { selection } = state;
  if (!selection.empty || selection.$from.parent.type.name === "codeBlock") return null;
  const text = runBefore(selection.$from);
  const at = text.lastIndexOf(symbol);
  if (at < 0 || (at > 0 && text[at - 1] !== " ")) return null;
  const query = text.slice(at + symbol.length);
  if (/\s/u.test(query)) return null;
  return { from: selection.from - (text.length - at), to: selection.from, query };
}

const segments = (path: string) => path.replace(/\/$/u, "").split("/").length;

/** Folders, then files, that hold the query; those starting with it first, then the shallower; at most 8. */
export function fileItems(files: readonly string[], query: string): FileItem[] {
  const candidates: string[] = [];
  const seen = new Set<string>();
  for (const file of files)
    for (let at = file.indexOf("/"); at >= 0; at = file.indexOf("/", at + 1)) {
      const folder = file.slice(0, at + 1);
      if (!seen.has(folder)) {
        seen.add(folder);
        candidates.push(folder);
      }
    }
  candidates.push(...files);
  const needle = query.toLowerCase();
  return candidates
    .filter((path) => path.toLowerCase().includes(needle))
    .map((path, index) => ({ path, index, starts: path.toLowerCase().startsWith(needle) ? 0 : 1, depth: segments(path) }))
    .sort((a, b) => a.starts - b.starts || a.depth - b.depth || a.index - b.index)
    .slice(0, 8)
    .map(({ path }) => ({ id: path, label: path }));
}

// ---- Commands, skills and agents ------------------------------------------------------------------

export interface MenuEntry {
  /** With its canonical symbol in front: "/", "$" or "&". */
  name: string;
  description: string;
}

export interface CommandToken {
  /** The token with the canonical symbol of its kind in front. */
  text: string;
  raw: string;
  from: number;
  to: number;
  /** The document is one block whose whole text is this token. */
  whole: boolean;
}

export type MenuKind = "skill" | "agent" | "command";

/** The command, skill or agent token ending at the cursor, or none. */
export function commandToken(state: EditorState, sigils: Sigils): CommandToken | null {
  const { selection, doc } = state;
  if (!selection.empty) return null;
  const $pos = selection.$from;
  if ($pos.parent.type.name === "codeBlock" || !$pos.parent.isTextblock) return null;
  const before = $pos.parent.textBetween(0, $pos.parentOffset, undefined, "\uFFFC");
  const match = /(?:^|\s)([^\s\uFFFC]+)$/u.exec(before);
  if (!match) return null;
  const raw = match[1];
  const kind = (["commands", "skills", "agents"] as const).find((k) => raw.startsWith(sigils[k]));
  if (!kind) return null;
  const text = defaultSigils[kind] + raw.slice(sigils[kind].length);
  const from = $pos.pos - raw.length;
  const whole = doc.childCount === 1 && doc.firstChild!.isTextblock && doc.firstChild!.textContent === raw && doc.firstChild!.childCount === 1;
  return { text, raw, from, to: $pos.pos, whole };
}

/** What the menu completes: the token in lower case; Antigravity has no commands or skills, only agents. */
export function menuQuery(token: CommandToken | null, agent: AgentKind): string | null {
  const query = token?.text.toLowerCase() ?? null;
  return query !== null && (agent !== "antigravity" || query.startsWith("&")) ? query : null;
}

export function menuKind(query: string): MenuKind {
  return query.startsWith("$") ? "skill" : query.startsWith("&") ? "agent" : "command";
}

/** The commands offered to an agent: the interface's own, then the agent's that do not clash with them. */
export function commandEntries(agent: AgentKind, provided: readonly ProviderSlashCommand[]): MenuEntry[] {
  const builtinNames = new Set(builtinCommands.map((command) => command.name.slice(1)));
  const own = builtinCommands.filter((command) => !(agent === "opencode" && command.name === "/goal")).map(({ name, description }) => ({ name, description }));
  const theirs = provided
    .filter((command) => {
      const name = command.name.replace(/^\//u, "");
      return !builtinNames.has(name) && !name.startsWith("claude:");
    })
    .map((command) => ({
      name: command.name.startsWith("/") ? command.name : `/${command.name}`,
      description: command.description || (agent === "opencode" ? "OpenCode command" : "Claude Code command"),
    }));
  return [...own, ...theirs];
}

/** The entries matching the query (both taken without their symbol), best first; equal scores keep their order. */
export function matchEntries(entries: readonly MenuEntry[], query: string): MenuEntry[] {
  const wanted = query.slice(1);
  const scored: { entry: MenuEntry; score: number; index: number }[] = [];
  entries.forEach((entry, index) => {
    const name = entry.name.toLowerCase().slice(1);
    let score: number;
    if (name === wanted) score = 0;
    else if (name.startsWith(wanted)) score = 2;
    else if (wanted && [...name.matchAll(/[-_/]/gu)].some((m) => name.startsWith(wanted, m.index + 1))) score = 4;
    else if (name.includes(wanted)) score = 6;
    else return;
    scored.push({ entry, score, index });
  });
  return scored.sort((a, b) => a.score - b.score || a.index - b.index).map(({ entry }) => entry);
}

/** How a picked entry goes into the editor: as a chip or as text, over the token or the whole text. */
export function insertion(entry: string, token: CommandToken): { chip: "skillCommand" | "agentCommand" | "goalCommand" | "slashCommand" | null; name: string; whole: boolean } {
  const local = !!localCommand(entry);
  const symbol = entry[0];
  const name = entry.slice(1);
  let chip: ReturnType<typeof insertion>["chip"] = null;
  if (symbol === "$") chip = "skillCommand";
  else if (symbol === "&") chip = "agentCommand";
  else if (!local && (token.whole || token.from === 1)) chip = name === "goal" ? "goalCommand" : "slashCommand";
  return { chip, name, whole: token.whole || local };
}
