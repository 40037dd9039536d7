// The rules of the MCP Servers page: Quorbelin's servers and the agent programs' servers merged into one
// card per distinct server, the command line shown and typed back, the environment and header text with
// hidden values, JSON pasted from another program's configuration, and the tool budget.

import type { AgentKind, CliGroup, CliServer, McpServer, ServerView, ToolInfo } from "../ipc/types";
import { agentLabels } from "../shared/labels";

export type McpStatus = "ready" | "signin" | "starting" | "listing" | "error" | "unapproved" | "off";
export type McpClient = "quorbelin" | AgentKind;

/** A lower rank is the better status: a card shows the best of its uses. */
export const statusRank: Record<McpStatus, number> = { ready: 1, signin: 2, starting: 3, listing: 4, error: 5, unapproved: 6, off: 7 };

export type StatusTone = "success" | "warning" | "danger" | "faint";

export const statusTone: Record<McpStatus, StatusTone> = {
  ready: "success",
  signin: "success",
  starting: "warning",
  listing: "warning",
  error: "danger",
  unapproved: "faint",
  off: "faint",
};

export const busyStatus = (status: McpStatus) => status === "starting" || status === "listing";

const scopeLabels: Record<CliServer["scope"], string> = { user: "User", project: "Project", local: "Local" };

export function scopeName(scope: CliServer["scope"], project: string | null): string {
  return project ? `${scopeLabels[scope]} · ${project}` : scopeLabels[scope];
}

export function clientName(client: McpClient): string {
  return client === "quorbelin" ? "Quorbelin" : agentLabels[client];
}

/** One place a server is configured. */
export interface McpUse {
  client: McpClient;
  name: string;
  /** The scope's name, none for Quorbelin's own servers. */
  scope: string | null;
  file: string;
  status: McpStatus;
  error: string | null;
  /** The agent program's key of the entry; the identity for Quorbelin's. */
  key: string;
  /** The agent program runs Quorbelin's copy. */
  relayed: boolean;
  own: ServerView | null;
  cli: CliServer | null;
}

export interface McpCard {
  id: string;
  name: string;
  /** The display command line or the URL. */
  target: string;
  envNames: string[];
  tools: ToolInfo[];
  status: McpStatus;
  uses: McpUse[];
  own: ServerView | null;
}

const plainWord = /^[\p{L}\p{N}_@%+=:,./~-]+$/u;

/**
 * A word as the command line shows it: as is when it holds only safe characters, else in double quotes
 * with quotes and backslashes escaped. An empty word shows as `""`, so that it is typed back as one.
 */
export function quoteWord(word: string): string {
  return plainWord.test(word) ? word : `"${word.replace(/["\\]/g, "\\$&")}"`;
}

/** The command line a server shows: its URL, or the command and its arguments. */
export function displayCommand(server: { command?: string | null; args?: readonly string[] | null; url?: string | null }): string {
  if (server.url) return server.url;
  if (!server.command) return "";
  return [server.command, ...(server.args ?? [])].map(quoteWord).join(" ");
}

/**
 * The words of a typed command line: blanks separate them, a backslash takes the next character as it is
 * (except inside single quotes), and quotes group characters until the same quote closes them (a pair of
 * quotes is a word even when empty).
 */
export function splitCommandLine(text: string): string[] {
  const words: string[] = [];
  let word = "";
  let inWord = false;
  let quote: string | null = null;
  for (let at = 0; at < text.length; at++) {
    const ch = text[at];
    if (quote) {
      if (ch === quote) quote = null;
      else if (ch === "\\" && quote === '"' && at + 1 < text.length) word += text[++at];
      else word += ch;
    } else if (/\s/.test(ch)) {
      if (inWord) words.push(word);
      word = "";
      inWord = false;
    } else if (ch === "\\") {
      inWord = true;
      word += at + 1 < text.length ? text[++at] : ch;
    } else if (ch === '"' || ch === "'") {
      quote = ch;
      inWord = true;
    } else {
      word += ch;
      inWord = true;
    }
  }
  if (inWord) words.push(word);
  return words;
}

/** What a value the engine does not show looks like in the text box. */
export const hiddenValue = "••••••";

export type PairKind = "env" | "headers";

/** Environment variables or headers as one line each; a value the engine keeps to itself shows as dots. */
export function pairsText(values: Record<string, string> | undefined, kind: PairKind): string {
  const separator = kind === "env" ? "=" : ": ";
  return Object.entries(values ?? {})
    .map(([name, value]) => `${name}${separator}${value === "" ? hiddenValue : value}`)
    .join("\n");
}

/**
 * The text box read back: each line split at its first "=" (environment) or ":" (headers), lines without
 * a name ignored, names and values trimmed, and the dots turned back into the empty value that tells the
 * engine to keep what it has.
 */
export function readPairs(text: string, kind: PairKind): Record<string, string> {
  const separator = kind === "env" ? "=" : ":";
  const values: Record<string, string> = {};
  for (const line of text.split("\n")) {
    const cut = line.indexOf(separator);
    if (cut <= 0) continue;
    const name = line.slice(0, cut).trim();
    if (name === "") continue;
    const value = line.slice(cut + 1).trim();
    values[name] = value === hiddenValue ? "" : value;
  }
  return values;
}

export const isUrl = (text: string) => /^https?:\/\//i.test(text.trim());
export const isJson = (text: string) => text.trimStart().startsWith("{");

/**
 * The server a typed form saves: a URL with the headers of the text box, or a command line with its
 * environment. What the server had besides (switched off, tools off, shared) is kept.
 */
export function typedServer(command: string, pairs: string, former: McpServer | null): McpServer {
  const kept: McpServer = {};
  if (former?.disabled !== undefined) kept.disabled = former.disabled;
  if (former?.disabledTools !== undefined) kept.disabledTools = former.disabledTools;
  if (former?.share !== undefined) kept.share = former.share;
  if (isUrl(command)) return { url: command.trim(), headers: readPairs(pairs, "headers"), ...kept };
  const [first = "", ...args] = splitCommandLine(command);
  return { command: first, args, env: readPairs(pairs, "env"), ...kept };
}

export interface NamedServer {
  name: string;
  server: McpServer;
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);
const isServer = (value: unknown): value is Record<string, unknown> => isObject(value) && (typeof value.command === "string" || typeof value.url === "string");

function stringMap(value: unknown): Record<string, string> | undefined {
  if (!isObject(value)) return undefined;
  return Object.fromEntries(Object.entries(value).map(([name, held]) => [name, typeof held === "string" ? held : String(held)]));
}

function importedServer(entry: Record<string, unknown>): McpServer {
  const server: McpServer = {};
  if (typeof entry.url === "string") {
    server.url = entry.url;
    const headers = stringMap(entry.headers);
    if (headers) server.headers = headers;
  } else {
    server.command = String(entry.command);
    if (Array.isArray(entry.args)) server.args = entry.args.map(String);
    const env = stringMap(entry.env);
    if (env) server.env = env;
  }
  if (typeof entry.disabled === "boolean") server.disabled = entry.disabled;
  return server;
}

/**
 * The servers in JSON pasted from another program's configuration: its `mcpServers`, else its
 * `servers`, else the object itself. One server alone takes the typed name; a table names each by its key.
 */
export function parseImport(text: string, typedName: string): { servers: NamedServer[] } | { error: string } {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { error: "That JSON is not an object" };
  }
  if (!isObject(value)) return { error: "That JSON is not an object" };
  const table = value.mcpServers ?? value.servers ?? value;
  if (isServer(table)) {
    const name = typedName.trim();
    if (name === "") return { error: "Give the server a name" };
    return { servers: [{ name, server: importedServer(table) }] };
  }
  const servers = isObject(table) ? Object.entries(table).filter(([, entry]) => isServer(entry)) : [];
  if (servers.length === 0) return { error: "No servers with a command or URL in that JSON" };
  return { servers: servers.map(([name, entry]) => ({ name, server: importedServer(entry as Record<string, unknown>) })) };
}

function ownUse(server: ServerView): McpUse {
  return {
    client: "quorbelin",
    name: server.name,
    scope: null,
    file: server.file,
    status: server.status,
    error: server.error,
    key: server.identity,
    relayed: false,
    own: server,
    cli: null,
  };
}

function cliUse(agent: AgentKind, server: CliServer): McpUse {
  return {
    client: agent,
    name: server.name,
    scope: scopeName(server.scope, server.project),
    file: server.file,
    status: server.status,
    error: server.error,
    key: server.key,
    relayed: server.relayed,
    own: null,
    cli: server,
  };
}

/**
 * One card per distinct server: Quorbelin's servers first, then each agent program's, a use joining the
 * card of its key. A card keeps the first Quorbelin server and the first tools it meets and shows the
 * best status of its uses.
 */
export function mergeCards(own: readonly ServerView[], groups: readonly CliGroup[]): McpCard[] {
  const cards: McpCard[] = [];
  const byId = new Map<string, McpCard>();
  const add = (use: McpUse, target: string, envNames: string[], tools: ToolInfo[]) => {
    const card = byId.get(use.key);
    if (card) {
      card.uses.push(use);
      card.own ??= use.own;
      if (card.tools.length === 0) card.tools = tools;
      if (statusRank[use.status] < statusRank[card.status]) card.status = use.status;
      return;
    }
    const fresh: McpCard = { id: use.key, name: use.name, target, envNames, tools, status: use.status, uses: [use], own: use.own };
    byId.set(use.key, fresh);
    cards.push(fresh);
  };
  for (const server of own) {
    const names = Object.keys((server.url ? server.headers : server.env) ?? {});
    add(ownUse(server), displayCommand(server), names, server.tools);
  }
  for (const group of groups) {
    for (const server of group.servers) add(cliUse(group.agent, server), displayCommand(server), server.env, server.tools);
  }
  return cards;
}

/** A card's tools minus those its Quorbelin server has switched off. */
export function toolsOn(card: McpCard): ToolInfo[] {
  const off = card.own?.disabledTools;
  return off && off.length > 0 ? card.tools.filter((tool) => !off.includes(tool.name)) : card.tools;
}

/** What the card's status column says. */
export function statusText(card: McpCard): string {
  if (card.status === "error") return "Error";
  if (busyStatus(card.status)) return "…";
  if (card.status === "unapproved") return "Not approved";
  if (card.status === "signin" && card.tools.length === 0) return "Signs in";
  const on = toolsOn(card).length;
  const total = card.tools.length;
  if (on < total) return `${on} of ${total} tools`;
  return total === 1 ? "1 tool" : `${total} tools`;
}

export interface Budget {
  /** Tools on across the ready Quorbelin servers. */
  on: number;
  budget: number;
  over: boolean;
}

export function toolBudget(cards: readonly McpCard[], budget: number): Budget {
  const on = cards.reduce((sum, card) => sum + (card.own?.status === "ready" ? toolsOn(card).length : 0), 0);
  return { on, budget, over: on > budget };
}

export function budgetWarning({ on, budget }: Budget): string {
  return `${on} tools are on, and an API request takes ${budget}. The last ${on - budget} are left out; turn some off on a server's page.`;
}

/** Whether the lists should be read again soon: a server of Quorbelin's starts, or a program lists tools. */
export function needsPolling(own: readonly ServerView[], groups: readonly CliGroup[]): boolean {
  return own.some((server) => server.status === "starting") || groups.some((group) => group.servers.some((server) => server.status === "listing"));
}

/** The tools of a card whose name or description holds the search, in lower case. */
export function matchingTools(card: McpCard, search: string): ToolInfo[] {
  if (search === "") return [];
  return card.tools.filter((tool) => tool.name.toLowerCase().includes(search) || tool.description.toLowerCase().includes(search));
}

/** The cards used by the client (any when none) whose name or a tool matches the search. */
export function filterCards(cards: readonly McpCard[], client: McpClient | null, search: string): McpCard[] {
  const needle = search.trim().toLowerCase();
  return cards.filter(
    (card) =>
      (client === null || card.uses.some((use) => use.client === client)) &&
      (needle === "" || card.name.toLowerCase().includes(needle) || matchingTools(card, needle).length > 0),
  );
}

/**
 * The new cards, each replaced by the card read before when nothing in it changed, so that a list read
 * again draws only the cards whose server changed.
 */
export function keepUnchanged(before: readonly McpCard[], after: McpCard[]): McpCard[] {
  const held = new Map(before.map((card) => [card.id, card]));
  return after.map((card) => {
    const old = held.get(card.id);
    return old && JSON.stringify(old) === JSON.stringify(card) ? old : card;
  });
}

/** The server with a tool switched on or off. */
export function withTool(server: McpServer, tool: string, on: boolean): McpServer {
  const off = (server.disabledTools ?? []).filter((name) => name !== tool);
  return { ...server, disabledTools: on ? off : [...off, tool] };
}

/** The server with every listed tool switched on or off, the others as they were. */
export function withTools(server: McpServer, tools: readonly string[], on: boolean): McpServer {
  const listed = new Set(tools);
  const off = (server.disabledTools ?? []).filter((name) => !listed.has(name));
  return { ...server, disabledTools: on ? off : [...off, ...tools] };
}

/** The configuration part of a listed server, as `save_mcp_server` takes it. */
export function serverRecord(view: ServerView): McpServer {
  const { command, args, env, url, headers, disabled, disabledTools, share } = view;
  const record: McpServer = {};
  if (command !== undefined) record.command = command;
  if (args !== undefined) record.args = args;
  if (env !== undefined) record.env = env;
  if (url !== undefined) record.url = url;
  if (headers !== undefined) record.headers = headers;
  if (disabled !== undefined) record.disabled = disabled;
  if (disabledTools !== undefined) record.disabledTools = disabledTools;
  if (share !== undefined) record.share = share;
  return record;
}
