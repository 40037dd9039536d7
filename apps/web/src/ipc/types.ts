// The records that travel between the interface and native code, as the interface reads them. Field
// names are the JSON keys; absent optional fields are left out by the native side.

export type AgentKind = "claude" | "codex" | "antigravity" | "opencode" | "api";
export type ImportSource = "claude" | "codex" | "antigravity" | "opencode" | "t3";
export type AccessMode = "supervised" | "auto-accept-edits" | "auto" | "full-access";
export type LogLevel = "off" | "error" | "warning" | "info" | "debug" | "trace";
export type PermissionKind = "edit" | "command" | "folder" | "web" | "mcp" | "screen";
export type Effect = "allow" | "ask" | "deny";

export interface Project {
  id: string;
  name: string;
  path: string;
}

export interface Folder {
  id: string;
  projectId: string;
  name: string;
}

export type ChatBackground = { kind: "none" } | { kind: "preset"; id: string } | { kind: "image"; path: string };

export interface Attachment {
  kind: "image" | "file" | "folder";
  path: string;
  name: string;
}

export interface EditLines {
  added: number;
  removed: number;
}

export interface SubAgent {
  kind: string;
  description: string;
  model: string;
  prompt: string;
}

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

export interface PlanStep {
  text: string;
  status: "pending" | "running" | "done" | "error";
}

export interface QuestionOption {
  label: string;
  description: string;
}

export interface Question {
  id: string;
  header: string;
  question: string;
  options: QuestionOption[];
  multiSelect: boolean;
}

export interface RuleScope {
  type: "everywhere" | "chats" | "project";
  projectId?: string;
}

export interface RuleRef {
  scope: RuleScope;
  ruleId?: string;
}

export interface SecretRequest {
  placeholder: string;
  status: "pending" | "saved" | "declined" | "cancelled" | "timedOut";
}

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

export interface Refusal {
  category: string;
  explanation: string;
}

export interface TokenUsage {
  input: number;
  output: number;
  cacheRead: number;
  cacheWrite: number;
  context: number;
}

export interface TurnTrees {
  before: string;
  after: string;
}

export interface CheckFailure {
  name: string;
  detail: string;
}

export interface TurnChecks {
  status: "running" | "passed" | "failed" | "timedOut" | "notRun";
  command: string;
  durationMs: number;
  tests: number;
  failures: CheckFailure[];
  output: string;
  note: string;
  enabled: boolean;
  at: number;
}

export type Part =
  | { type: "text"; text: string }
  | { type: "thinking"; text: string; startedAt: number; endedAt: number | null }
  | { type: "tool"; id: string }
  | { type: "plan"; text: string }
  | { type: "compaction"; summary?: string }
  | { type: "approval"; id: string };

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

export interface ThreadParent {
  threadId: string;
  toolId: string;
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

export interface CreateThreadRequest {
  id: string;
  projectId: string | null;
  agent: AgentKind;
  model: string | null;
  accessMode: AccessMode;
  effort: string | null;
  compactWindow: number | null;
  planMode: boolean;
}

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

export interface FileChange {
  path: string;
  status: string;
  additions: number;
  deletions: number;
  staged: boolean;
}

export interface ProjectChanged {
  projectId: string;
  paths: string[];
  branch: string | null;
  changes?: FileChange[];
}

export interface FileMedia {
  path: string;
  absolute: string;
  size: number;
  kind: string;
}

export interface TurnFile {
  path: string;
  additions: number;
  deletions: number;
  state: "uncommitted" | "committed" | "reverted" | "deleted" | "unchanged";
}

export interface AgentStatus {
  kind: AgentKind;
  installed: boolean;
  version: string | null;
  signedIn: boolean;
  detail: string;
}

export interface Agent {
  name: string;
  title: string | null;
  description: string | null;
  model: string | null;
  primary: boolean;
  path: string;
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

export interface ClaudeInfo {
  path: string;
  version: string;
  features: { name: string; value: string; enabled: boolean | null }[];
  models: {
    id: string;
    name: string;
    contextWindow: number | null;
    efforts: string[];
    fastMode: boolean;
    legacy: boolean;
  }[];
}

export interface CodexInfo {
  path: string;
  version: string;
  features: { name: string; stage: string; enabled: boolean }[];
  models: {
    slug: string;
    displayName: string;
    contextWindow: number | null;
    efforts: string[];
    speedTiers: string[];
    multiAgent: string | null;
    listed: boolean;
  }[];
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

export interface UsageWindow {
  label: string;
  usedPercent: number;
  resetsAt: number | null;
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

export interface LogChunk {
  text: string;
  offset: number;
  reset: boolean;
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

export interface PermissionRule {
  id: string;
  kind: PermissionKind;
  pattern: string;
  effect: Effect;
}

export interface RuleSet {
  defaults: Partial<Record<PermissionKind, Effect>>;
  rules: PermissionRule[];
}

export interface PermissionSettings {
  everywhere: RuleSet;
  chats: RuleSet;
  projects: Record<string, RuleSet>;
  seeded: boolean;
}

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

export type Weekday = "MO" | "TU" | "WE" | "TH" | "FR" | "SA" | "SU";

export type Schedule =
  | { type: "hourly"; intervalHours: number }
  | { type: "daily"; time: string }
  | { type: "weekdays"; time: string }
  | { type: "weekly"; days: Weekday[]; time: string };

export interface ScheduledRun {
  at: number;
  threadId: string | null;
  outcome: "started" | "failed" | "skipped";
  detail: string | null;
}

export interface ScheduledTask {
  id: string;
  name: string;
  prompt: string;
  schedule: Schedule;
  projectId: string | null;
  agent: AgentKind;
  model: string | null;
  accessMode: AccessMode;
  enabled: boolean;
  lastRunAt: number | null;
  nextRunAt: number | null;
  createdAt: number;
  recentRuns: ScheduledRun[];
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

export interface TerminalOptions {
  env: Record<string, string | null>;
  inheritEnv: boolean;
  cwd: string | null;
  detectLocale: "auto" | "on" | "off";
  fontFamily: string | null;
  fontSize: number;
  lineHeight: number;
  letterSpacing: number;
  fontWeight: string;
  fontWeightBold: string;
  cursorStyle: "block" | "line" | "underline";
  cursorBlinking: boolean;
  cursorWidth: number;
  scrollback: number;
  copyOnSelection: boolean;
  rightClickBehavior: "default" | "copyPaste" | "paste" | "selectWord" | "nothing";
  altClickMovesCursor: boolean;
  macOptionIsMeta: boolean;
  drawBoldTextInBrightColors: boolean;
  minimumContrastRatio: number;
  smoothScrolling: boolean;
  mouseWheelScrollSensitivity: number;
  fastScrollSensitivity: number;
}

export interface TokenSettings {
  showUsage: boolean;
  warnAbove: number;
  askBeforeResume: boolean;
  claudeCompactWindow: number;
  compactWindowDefaulted: boolean;
  apiCompactWindow: number;
  codexCompactWindow: number;
  opencodeCompactWindow: number;
  antigravityCompactWindow: number;
  defaultModels: Partial<Record<AgentKind, string>>;
  generateTitles: boolean;
}

export interface LoggingSettings {
  app: LogLevel;
  window: LogLevel;
  agents: LogLevel;
  imports: LogLevel;
  threads: LogLevel;
  threadMenu: boolean;
}

export interface Settings {
  onboarded: boolean;
  theme: "dark" | "light" | "system";
  agents: AgentKind[];
  integrations: { github: boolean; terminal: boolean; figma: boolean; browser: boolean };
  projects: Project[];
  activeProjectId: string | null;
  agent: AgentKind | null;
  importLogDisabled: boolean;
  agentPaths: Partial<Record<AgentKind, string>>;
  systemPrompts: Partial<Record<AgentKind, string>>;
  skillsDir: string | null;
  disabledSkills: string[];
  visionModel: string | null;
  tokens: TokenSettings;
  notifications: { goalComplete: boolean; taskComplete: boolean };
  updates: { checkEveryMinutes: number };
  logo: string | null;
  chatBackground: ChatBackground;
  logging: LoggingSettings;
  terminal: TerminalOptions;
  permissions: PermissionSettings;
  confirmAnswers: boolean;
  steerWhileWorking: boolean;
  pluginsDir: string | null;
  disabledPlugins: string[];
  computerUse: boolean;
  checks: { afterEveryTask: boolean; projects: Record<string, boolean> };
}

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
