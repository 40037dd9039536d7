// The records that travel between the interface and native code, as the interface reads them. Field
// names are the JSON keys; absent optional fields are left out by the native side.
//
// Most records come from wire.ts, which scripts/generate-wire writes from the engine's record tables;
// a few keep the names the interface has always used for them. Written here by hand are the records
// whose native side has no record table yet: the commands that answer with them are still waiting
// for their bodies (providers, MCP servers, skills, plug-ins, terminals, the screen,
// updates), or the shell builds them itself (the event envelope).

import type {
  Agent,
  AgentEvent,
  AgentKind,
  McpServer,
  NewThread,
  PermissionScope,
  ScopeRules,
  Secret,
  TerminalSettings,
} from "./wire";

export type * from "./wire";

export type RuleScope = PermissionScope;

export type SecretRequest = Secret;

export type CreateThreadRequest = NewThread;

export interface AgentEventEnvelope {
  threadId: string;
  event: AgentEvent;
}

export interface AgentsView {
  dir: string;
  agents: Agent[];
}

export interface Skill {
  name: string;
  description: string | null;
  path: string;
  enabled: boolean;
}

export interface SkillsView {
  dir: string;
  skills: Skill[];
}

export interface ToolInfo {
  name: string;
  description: string;
}

export interface ServerView extends McpServer {
  name: string;
  status: "off" | "starting" | "ready" | "error";
  tools: ToolInfo[];
  error: string | null;
  identity: string;
  file: string;
}

export interface CliServer {
  key: string;
  name: string;
  scope: "user" | "local" | "project";
  project: string | null;
  file: string;
  command: string | null;
  args: string[];
  url: string | null;
  env: string[];
  status: "unapproved" | "off" | "listing" | "ready" | "error" | "signin";
  relayed: boolean;
  tools: ToolInfo[];
  error: string | null;
}

export interface CliGroup {
  agent: AgentKind;
  file: string;
  servers: CliServer[];
}

export interface Screenshot {
  dataUrl: string;
  width: number;
  height: number;
  screenWidth: number;
  screenHeight: number;
}

export type ComputerAction =
  | { kind: "move"; x: number; y: number }
  | { kind: "click"; x: number; y: number; button?: string; double?: boolean }
  | { kind: "type"; text: string }
  | { kind: "key"; key: string; modifiers?: string[] }
  | { kind: "scroll"; amount: number; horizontal?: boolean };

export type RuleSet = ScopeRules;

export interface PluginHook {
  event: string;
  matcher: string | null;
  runBy: AgentKind[];
  handler: { type: string; [key: string]: unknown };
}

export interface Plugin {
  id: string;
  name: string;
  version: string | null;
  description: string | null;
  path: string;
  hooks: PluginHook[];
  apps: { name: string; id: string; required: boolean }[];
  enabled: boolean;
}

export interface TerminalShell {
  path: string;
  name: string;
}

export interface TerminalInfo {
  id: number;
  name: string;
  cwd: string;
  running: boolean;
  exitCode: number | null;
}

export interface AttachedTerminal {
  attachment: number;
  info: TerminalInfo;
  screen: string;
}

export type TerminalFrame = { type: "output"; data: string } | { type: "exit"; code: number | null };

export type TerminalOptions = TerminalSettings;

