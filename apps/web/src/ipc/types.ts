// The records that travel between the interface and native code, as the interface reads them. Field
// names are the JSON keys; absent optional fields are left out by the native side.
//
// Most records come from wire.ts, which scripts/generate-wire writes from the engine's record tables;
// a few keep the names the interface has always used for them. Written here by hand are:
// - the records whose native side has no record table yet: the commands that answer with them are
//   still waiting for their bodies (providers, MCP servers, skills, plug-ins, terminals, usage,
//   imports, the screen, updates), or the shell builds them itself (the event envelope);
// - the thread, its messages, tools, approvals and goal, the events that carry them, and the slash
//   command and model choice: the interface reads and builds these with keys optional that the
//   engine always writes (as null), and approvals with the lists records.ts fills in on arrival;
//   likewise background tasks and rule scopes. Their exact wire forms are in wire.ts.

import type {
  AccessMode,
  Agent,
  AgentKind,
  Attachment,
  ChatBackground,
  EditLines,
  NewThread,
  Part,
  PermissionKind,
  PlanStep,
  Question,
  Refusal,
  ScopeRules,
  Secret,
  SubAgent,
  TerminalSettings,
  ThreadParent,
  TokenUsage,
  TurnChecks,
  TurnTrees,
  UsageWindow,
} from "./wire";

export type * from "./wire";

export type ImportSource = "claude" | "codex" | "antigravity" | "opencode" | "t3";

export interface ToolCall {
  id: string;
  name: string;
  summary: string;
  status: "pending" | "running" | "done" | "error";
  subagent?: SubAgent;
  parent?: string;
  startedAt?: number;
  endedAt?: number;
  output?: string;
  childThreadId?: string;
  lines?: EditLines;
}

export interface RuleScope {
  type: "everywhere" | "chats" | "project";
  projectId?: string;
}

export interface RuleRef {
  scope: RuleScope;
  ruleId?: string;
}

export type SecretRequest = Secret;

export interface Approval {
  id: string;
  title: string;
  detail: string;
  status: "pending" | "allowed" | "denied";
  questions: Question[];
  answers: Record<string, string[]>;
  kind?: PermissionKind;
  suggestions: string[];
  rule?: RuleRef;
  auto: boolean;
  secret?: SecretRequest;
}

export interface BackgroundTask {
  toolId: string;
  taskId: string;
  runId: string;
  kind: string;
  description: string;
  status: string;
  startedAt: number;
  summary?: string;
  output?: string;
}

export interface Message {
  id: string;
  role: "user" | "assistant";
  text: string;
  createdAt: number;
  status: "streaming" | "complete" | "error" | "cancelled";
  tools: ToolCall[];
  plan: PlanStep[];
  files: string[];
  error: string | null;
  approvals: Approval[];
  attachments: Attachment[];
  steer: boolean;
  queued: boolean;
  background: BackgroundTask[];
  cutOff: boolean;
  refusal?: Refusal;
  parts: Part[];
  finishedAt: number | null;
  usage?: TokenUsage;
  turn?: TurnTrees;
  checks?: TurnChecks;
}

export interface Goal {
  objective: string;
  status: "active" | "paused" | "blocked" | "usageLimited" | "budgetLimited" | "complete";
  startedAt: number;
  checks?: number;
  tokensUsed?: number;
  tokenBudget?: number;
  timeUsedSeconds?: number;
}

export interface ProviderSlashCommand {
  name: string;
  description?: string;
}

export interface Thread {
  id: string;
  title: string;
  projectId: string | null;
  folderId: string | null;
  agent: AgentKind;
  model: string | null;
  accessMode: AccessMode;
  effort: string | null;
  compactWindow: number | null;
  role: string | null;
  planMode: boolean;
  contextPending: boolean;
  slashCommands: ProviderSlashCommand[];
  background: ChatBackground | null;
  sessionId?: string | null;
  createdAt: number;
  archivedAt: number | null;
  importedFrom?: string | null;
  favorite: boolean;
  pinned: boolean;
  parent?: ThreadParent;
  goal?: Goal | null;
  messages: Message[];
}

export type CreateThreadRequest = NewThread;

export type AgentEvent =
  | { type: "messageStarted"; message: Message }
  | { type: "textDelta"; messageId: string; text: string }
  | { type: "thinking"; messageId: string; text: string; startedAt?: number; endedAt?: number }
  | { type: "toolStarted"; messageId: string; tool: ToolCall }
  | { type: "toolFinished"; messageId: string; toolId: string; isError: boolean; output?: string }
  | { type: "planUpdated"; messageId: string; steps: PlanStep[] }
  | { type: "fileTouched"; messageId: string; path: string }
  | { type: "approvalRequested"; messageId: string; approval: Approval }
  | {
      type: "approvalResolved";
      messageId: string;
      approvalId: string;
      allowed: boolean;
      answers?: Record<string, string[]>;
      rule?: RuleRef;
      auto?: boolean;
    }
  | { type: "secretResolved"; messageId: string; approvalId: string; status: SecretRequest["status"] }
  | { type: "goalUpdated"; goal: Goal | null }
  | { type: "goalChecking"; messageId: string }
  | { type: "compacting"; messageId: string }
  | { type: "compacted"; messageId: string; summary: string }
  | { type: "retrying"; messageId: string; reason: string; attempt: number; maxAttempts: number }
  | { type: "slashCommandsUpdated"; commands: ProviderSlashCommand[] }
  | { type: "roleChanged"; role: string | null }
  | { type: "modelChanged"; model: string | null }
  | { type: "titleUpdated"; title: string }
  | { type: "usage"; messageId: string; usage: TokenUsage }
  | { type: "planProposed"; messageId: string; text: string }
  | { type: "messageCutOff"; messageId: string }
  | { type: "refused"; messageId: string; refusal: Refusal }
  | { type: "messageQueued"; messageId: string; queued: boolean }
  | { type: "messageSteered"; messageId: string }
  | { type: "messageRemoved"; messageId: string }
  | { type: "messageEdited"; message: Message }
  | { type: "backgroundTaskStarted" | "backgroundTaskUpdated" | "backgroundTaskEnded"; messageId: string; task: BackgroundTask }
  | { type: "turnRecorded"; messageId: string; turn: TurnTrees }
  | { type: "checksRecorded"; messageId: string; checks: TurnChecks }
  | { type: "turnCompleted"; messageId: string; status: "complete" | "error" | "cancelled"; error?: string }
  | { type: "threadCreated"; thread: Thread }
  | { type: "threadDeleted" };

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

export interface ModelOption {
  id: string | null;
  label: string;
  isLegacy: boolean;
  defaultModel?: string | null;
  efforts?: string[] | null;
  contextWindow?: number | null;
}

export interface ApiModel {
  id: string;
  name: string | null;
}

export interface Header {
  name: string;
  value: string;
}

export type KeyStore = "keychain" | "file";

export interface ApiProvider {
  id: string;
  name: string;
  preset: string;
  baseUrl: string;
  enabled: boolean;
  models: ApiModel[];
  headers: Header[];
  keyEnv: string | null;
  keyStore: KeyStore | null;
  logo: string | null;
  systemPrompt: string;
}

export interface ProviderView extends ApiProvider {
  hasKey: boolean;
}

export type KeyChange = { action: "keep" } | { action: "set"; key: string } | { action: "clear" };

export interface ModelsQuery {
  baseUrl: string;
  headers?: Header[];
  key?: string | null;
  keyEnv?: string | null;
  providerId?: string | null;
}

export interface ToolInfo {
  name: string;
  description: string;
}

export interface McpServer {
  command?: string | null;
  args?: string[];
  env?: Record<string, string>;
  url?: string | null;
  headers?: Record<string, string>;
  disabled?: boolean;
  disabledTools?: string[];
  share?: boolean;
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

export interface ProviderUsage {
  kind: AgentKind;
  plan: string | null;
  windows: UsageWindow[];
  error: string | null;
  updatedAt: number | null;
  retryAt: number | null;
}

export interface ImportScan {
  kind: ImportSource;
  found: number;
  new: number;
  subagents: number;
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

export type UpdateState =
  | { status: "idle" | "checking" | "upToDate" }
  | { status: "available"; version: string }
  | { status: "downloading"; version: string; downloaded: number; total?: number }
  | { status: "ready"; version: string }
  | { status: "failed"; message: string };

export interface UpdateStatus {
  currentVersion: string;
  canInstall: boolean;
  notes?: string;
  state: UpdateState;
}

export type RestartResult = { result: "busy"; running: number } | { result: "nothingReady" } | { result: "restarting" };
