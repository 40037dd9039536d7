// Every native command as a method with positional parameters. The groups are merged into `commands`,
// which is what the rest of the interface imports. Argument keys are exactly the keys the native side
// reads; methods that take a message handler make a new channel and set its handler before the call.
// Command names are checked against the native command table (nativeCommands.ts is written from it),
// and so are the arguments and results of the commands whose types the table gives.

import { Channel } from "../shell";
import { callCommand as callAnyCommand, timedStep, type CommandArgs } from "./call";
import type { CommandName, CommandTypes } from "./nativeCommands";
import { notifyApiProvidersChanged } from "./events";
import { agentStatusCache, registerProvider } from "./state";
import { readTable } from "./table";
import type {
  AccessMode,
  AgentKind,
  AgentStatus,
  AgentsView,
  ApiModel,
  ApiProvider,
  AttachedTerminal,
  Attachment,
  ChatBackground,
  CliGroup,
  ClaudeInfo,
  CodexInfo,
  ComputerAction,
  FileChange,
  FileMedia,
  ImportSource,
  KeyChange,
  LogLevel,
  McpServer,
  ModelOption,
  ModelsQuery,
  Plugin,
  ProviderUsage,
  ProviderView,
  RuleRef,
  ScheduledTask,
  Screenshot,
  ServerView,
  Settings,
  SkillsView,
  TerminalFrame,
  TerminalInfo,
  TerminalShell,
  TurnFile,
  TurnTrees,
} from "./types";

type Typed = keyof CommandTypes;
type Untyped = Exclude<CommandName, Typed>;
/** A typed command's argument object: one that reads no key, or only optional ones, may be left out. */
type ArgsOf<C extends Typed> = {} extends CommandTypes[C]["args"] ? [args?: CommandTypes[C]["args"]] : [args: CommandTypes[C]["args"]];

/** A command whose argument object and result the native command table gives (nativeCommands.ts). */
function call<C extends Typed>(cmd: C, ...args: ArgsOf<C>): Promise<CommandTypes[C]["result"]> {
  return callAnyCommand<CommandTypes[C]["result"]>(cmd, args[0]);
}

/** A command the native table gives no types for: the caller names its result. */
function callCommand<T = unknown>(cmd: Untyped, args?: CommandArgs): Promise<T> {
  return callAnyCommand<T>(cmd, args);
}

function withChannel<M, R>(cmd: Untyped, key: string, onMessage: (message: M) => void, args: object): Promise<R> {
  const channel = new Channel<M>(onMessage);
  return callCommand<R>(cmd, { ...args, [key]: channel });
}

/**
 * Detection answers are kept per kind; calls in flight for the same kind are shared. A refresh must see
 * the program as it is now (after an install, say), so one that finds a detection running waits for it
 * and then starts its own; refreshes asked meanwhile share that next call.
 */
function detectAgent(kind: AgentKind, refresh = false): Promise<AgentStatus> {
  const { statuses, inFlight, queued } = agentStatusCache;
  const known = statuses.get(kind);
  if (!refresh && known) return Promise.resolve(known);
  const running = inFlight.get(kind);
  if (!running) return startDetection(kind);
  if (!refresh) return running;
  const waiting = queued.get(kind);
  if (waiting) return waiting;
  const next = running.then(
    () => undefined,
    () => undefined,
  ).then(() => {
    if (queued.get(kind) === next) queued.delete(kind);
    return startDetection(kind);
  });
  queued.set(kind, next);
  return next;
}

function startDetection(kind: AgentKind): Promise<AgentStatus> {
  const { statuses, inFlight } = agentStatusCache;
  const call: Promise<AgentStatus> = callCommand<AgentStatus>("detect_agent", { kind }).then(
    (status) => {
      statuses.set(kind, status);
      if (inFlight.get(kind) === call) inFlight.delete(kind);
      return status;
    },
    (error: unknown) => {
      if (inFlight.get(kind) === call) inFlight.delete(kind);
      throw error;
    },
  );
  inFlight.set(kind, call);
  return call;
}

export const agentCommands = {
  detectAgent,
  installCli: (kind: AgentKind) => call("install_cli", { kind }),
  codexInfo: () => callCommand<CodexInfo>("codex_info"),
  /** `kind` names a diagnostic: "doctor", "mcp" or "plugins". */
  codexCommand: (kind: string) => callCommand<string>("codex_command", { kind }),
  claudeInfo: () => callCommand<ClaudeInfo>("claude_info"),
  claudeCommand: (kind: string) => callCommand<string>("claude_command", { kind }),
  watchAgents: (onChange: (view: AgentsView) => void) =>
    withChannel<AgentsView, AgentsView>("watch_agents", "onChange", onChange, {}),
  openAgent: (path: string, projectId: string | null) => callCommand<void>("open_agent", { path, projectId }),
  listAgents: (projectId: string | null) => call("list_agents", { projectId }),
  createAgent: (name: string) => callCommand<void>("create_agent", { name }),
};

export const attachmentCommands = {
  attachmentForPath: (path: string) => callCommand<Attachment>("attachment_for_path", { path }),
  savePastedImage: (mimeType: string, data: string, name: string | null) =>
    call("save_pasted_image", { mimeType, data, name }),
  pasteClipboardImage: () => callCommand<Attachment | null>("paste_clipboard_image"),
  clipboardFiles: () => callCommand<string[]>("clipboard_files"),
  clipboardEditorData: () => callCommand<string | null>("clipboard_editor_data"),
  copyText: (text: string) => callCommand<void>("copy_text", { text }),
  savePastedText: (text: string) => call("save_pasted_text", { text }),
  allowPreview: (path: string) => callCommand<void>("allow_preview", { path }),
};

export const backgroundCommands = {
  setThreadBackground: (id: string, background: ChatBackground | null) =>
    call("set_thread_background", { id, background }),
  importBackgroundImage: (path: string) => call("import_background_image", { path }),
};

export const computerCommands = {
  computerScreenshot: () => callCommand<Screenshot>("computer_screenshot"),
  computerAction: (action: ComputerAction) => callCommand<void>("computer_action", { action }),
};

export const fileCommands = {
  readFile: (projectId: string, path: string) => callCommand<string>("read_file", { projectId, path }),
  missingFiles: (projectId: string, paths: string[]) => callCommand<string[]>("missing_files", { projectId, paths }),
  fileMedia: (projectId: string, paths: string[]) => callCommand<FileMedia[]>("file_media", { projectId, paths }),
  openFile: (projectId: string, path: string) => callCommand<void>("open_file", { projectId, path }),
  turnFiles: (projectId: string, turn: TurnTrees, paths: string[]) =>
    callCommand<TurnFile[]>("turn_files", { projectId, turn, paths }),
  turnFileDiff: (projectId: string, turn: TurnTrees, path: string) =>
    callCommand<string>("turn_file_diff", { projectId, turn, path }),
  saveTextFile: (path: string, text: string) => callCommand<void>("save_text_file", { path, text }),
  openInEditor: (projectId: string, path: string) => callCommand<void>("open_in_editor", { projectId, path }),
  revealFile: (projectId: string | null, path: string) => callCommand<void>("reveal_file", { projectId, path }),
  openUrl: (url: string) => callCommand<void>("open_url", { url }),
};

export const gitCommands = {
  gitBranch: (projectId: string) => callCommand<string | null>("git_branch", { projectId }),
  gitChanges: (projectId: string) => callCommand<FileChange[]>("git_changes", { projectId }),
  gitFileDiff: (projectId: string, path: string) => callCommand<string>("git_file_diff", { projectId, path }),
  acceptFile: (projectId: string, path: string) => callCommand<void>("accept_file", { projectId, path }),
  revertFile: (projectId: string, path: string) => callCommand<void>("revert_file", { projectId, path }),
};

export const importCommands = {
  scanImports: (kind: ImportSource) => call("scan_imports", { kind }),
  importThreads: (kinds: ImportSource[]) => call("import_threads", { kinds }),
};

export const logCommands = {
  openLogsFolder: () => callCommand<void>("open_logs_folder"),
  exportLogs: (path: string) => callCommand<void>("export_logs", { path }),
  openThreadLogs: (threadId: string) => callCommand<void>("open_thread_logs", { threadId }),
  logChannels: () => call("log_channels"),
  /** `file` is the `file` of the previous chunk of this channel, so that a rotated log reads as new. */
  readLog: (channel: string, offset: number, file: string | null = null) => call("read_log", { channel, offset, file }),
  logRenderer: (level: LogLevel, message: string) => callCommand<void>("log_renderer", { level, message }),
};

export const mcpCommands = {
  listMcpServers: () => callCommand<ServerView[]>("list_mcp_servers"),
  saveMcpServer: (name: string, server: McpServer, previous: string | null = null) =>
    call("save_mcp_server", { name, previous, server }),
  removeMcpServer: (name: string) => call("remove_mcp_server", { name }),
  restartMcpServer: (name: string) => call("restart_mcp_server", { name }),
  mcpToolBudget: () => callCommand<number>("mcp_tool_budget"),
  listCliMcpServers: () => callCommand<CliGroup[]>("list_cli_mcp_servers"),
  refreshCliMcpServer: (key: string) => callCommand<void>("refresh_cli_mcp_server", { key }),
  enableCliMcpServer: (key: string) => callCommand<void>("enable_cli_mcp_server", { key }),
  openMcpConfig: (path: string) => callCommand<void>("open_mcp_config", { path }),
};

async function listApiProviders(): Promise<ProviderView[]> {
  const views = await call("list_api_providers");
  views.forEach(registerProvider);
  return views;
}

export const modelCommands = {
  /** For "api" the providers are listed first, so the registry knows them before their models arrive. */
  listModels: async (kind: AgentKind): Promise<ModelOption[]> => {
    if (kind === "api") await listApiProviders().catch(() => {});
    return callCommand<ModelOption[]>("list_models", { kind });
  },
  listApiProviders,
  saveApiProvider: async (provider: ApiProvider, key: KeyChange): Promise<ProviderView> => {
    const view = await call("save_api_provider", { provider, key });
    registerProvider(view);
    notifyApiProvidersChanged();
    return view;
  },
  removeApiProvider: async (id: string): Promise<void> => {
    await call("remove_api_provider", { id });
    notifyApiProvidersChanged();
  },
  fetchApiModels: (query: ModelsQuery): Promise<ApiModel[]> => call("fetch_api_models", { query }),
};

export const projectCommands = {
  addProject: (path: string) => call("add_project", { path }),
  createProject: (parent: string, name: string) => call("create_project", { parent, name }),
  renameProject: (id: string, name: string) => call("rename_project", { id, name }),
  relocateProject: (id: string, path: string) => call("relocate_project", { id, path }),
  isFolder: (path: string) => callCommand<boolean>("is_folder", { path }),
  removeProject: (id: string) => call("remove_project", { id }),
  listFolders: () => call("list_folders"),
  createFolder: (projectId: string, name: string) => call("create_folder", { projectId, name }),
  renameFolder: (id: string, name: string) => call("rename_folder", { id, name }),
  removeFolder: (id: string) => call("remove_folder", { id }),
  getCollapsed: () => call("get_collapsed"),
  setCollapsed: (ids: string[]) => call("set_collapsed", { ids }),
  listFiles: (projectId: string) => call("list_files", { projectId }),
  watchProject: (projectId: string) => callCommand<void>("watch_project", { projectId }),
};

export const scheduleCommands = {
  listScheduledTasks: () => call("list_scheduled_tasks"),
  saveScheduledTask: (task: ScheduledTask) => call("save_scheduled_task", { task }),
  removeScheduledTask: (id: string) => call("remove_scheduled_task", { id }),
  runScheduledTask: (id: string) => call("run_scheduled_task", { id }),
};

export const settingsCommands = {
  getSettings: () => call("get_settings"),
  saveSettings: (settings: Settings) => call("save_settings", { settings }),
  defaultPermissionRules: () => call("default_permission_rules"),
};

export const skillCommands = {
  listSkills: () => callCommand<SkillsView>("list_skills"),
  openSkillsFolder: () => callCommand<void>("open_skills_folder"),
  watchSkills: (onChange: (view: SkillsView) => void) =>
    withChannel<SkillsView, SkillsView>("watch_skills", "onChange", onChange, {}),
  unwatchSkills: () => callCommand<void>("unwatch_skills"),
  openSkill: (path: string) => callCommand<void>("open_skill", { path }),
  listPlugins: () => callCommand<Plugin[]>("list_plugins"),
  openPluginsFolder: () => callCommand<void>("open_plugins_folder"),
};

export const terminalCommands = {
  terminalShells: () => callCommand<TerminalShell[]>("terminal_shells"),
  terminalList: () => callCommand<TerminalInfo[]>("terminal_list"),
  terminalSpawn: (cwd: string | null, shell: string | null, cols: number, rows: number, onFrame: (frame: TerminalFrame) => void) =>
    withChannel<TerminalFrame, AttachedTerminal>("terminal_spawn", "onFrame", onFrame, { cwd, shell, cols, rows }),
  terminalAttach: (id: number, onFrame: (frame: TerminalFrame) => void) =>
    withChannel<TerminalFrame, AttachedTerminal>("terminal_attach", "onFrame", onFrame, { id }),
  terminalDetach: (id: number, attachment: number) => callCommand<void>("terminal_detach", { id, attachment }),
  terminalWrite: (id: number, attachment: number, data: string) => callCommand<void>("terminal_write", { id, attachment, data }),
  terminalResize: (id: number, attachment: number, cols: number, rows: number) =>
    callCommand<void>("terminal_resize", { id, attachment, cols, rows }),
  terminalClose: (id: number) => callCommand<void>("terminal_close", { id }),
};

export const threadCommands = {
  listThreads: () => call("list_threads").then((table) => timedStep("table:list_threads", () => readTable(table))),
  getThread: (id: string) => call("get_thread", { id }),
  reorderThreads: (ids: string[], folderId: string | null) => call("reorder_threads", { ids, folderId }),
  createThread: (
    id: string,
    projectId: string | null,
    agent: AgentKind,
    model: string | null,
    accessMode: AccessMode,
    effort: string | null,
    compactWindow: number | null,
    planMode: boolean,
  ) =>
    call("create_thread", {
      request: { id, projectId, agent, model, accessMode, effort, compactWindow, planMode },
    }),
  deleteThread: (id: string) => call("delete_thread", { id }),
  clearThread: (id: string) => call("clear_thread", { id }),
  setThreadArchived: (id: string, archived: boolean) => call("set_thread_archived", { id, archived }),
  renameThread: (id: string, title: string) => call("rename_thread", { id, title }),
  setThreadFavorite: (id: string, favorite: boolean) => call("set_thread_favorite", { id, favorite }),
  setThreadPinned: (id: string, pinned: boolean) => call("set_thread_pinned", { id, pinned }),
  setThreadModel: (id: string, agent: AgentKind, model: string | null) =>
    call("set_thread_model", { id, agent, model }),
  setThreadAccessMode: (id: string, mode: AccessMode) => call("set_thread_access_mode", { id, mode }),
  setThreadPlanMode: (id: string, on: boolean) => call("set_thread_plan_mode", { id, on }),
  setThreadEffort: (id: string, effort: string | null) => call("set_thread_effort", { id, effort }),
  setThreadCompactWindow: (id: string, window: number | null) =>
    call("set_thread_compact_window", { id, window }),
  setThreadRole: (id: string, role: string | null) => call("set_thread_role", { id, role }),
  checkpoints: (threadId: string) => call("checkpoints", { threadId }),
  restoreCheckpoint: (threadId: string, messageId: string) =>
    call("restore_checkpoint", { threadId, messageId }),
  forkThread: (threadId: string, messageId: string) => call("fork_thread", { threadId, messageId }),
  getLastThread: () => call("get_last_thread"),
  setLastThread: (id: string) => call("set_last_thread", { id }),
};

export const turnCommands = {
  sendMessage: (threadId: string, text: string, attachments: Attachment[], queue: boolean) =>
    call("send_message", { threadId, text, attachments, queue }),
  cancelTurn: (threadId: string) => call("cancel_turn", { threadId }),
  stopSubagent: (threadId: string, toolId: string) => call("stop_subagent", { threadId, toolId }),
  removeQueued: (threadId: string, messageId: string) => call("remove_queued", { threadId, messageId }),
  editQueued: (threadId: string, messageId: string, text: string, attachments: Attachment[]) =>
    call("edit_queued", { threadId, messageId, text, attachments }),
  resumeQueued: (threadId: string) => call("resume_queued", { threadId }),
  steerQueued: (threadId: string, messageId: string) => call("steer_queued", { threadId, messageId }),
  stopGoal: (threadId: string) => call("stop_goal", { threadId }),
  runChecks: (threadId: string, messageId: string) => call("run_checks", { threadId, messageId }),
  respondApproval: (
    threadId: string,
    approvalId: string,
    allow: boolean,
    answers: Record<string, string[]> | undefined,
    rule: RuleRef | undefined,
  ) => callCommand<void>("respond_approval", { threadId, approvalId, allow, answers, rule }),
  answerSecret: (threadId: string, approvalId: string, secret: string | null) =>
    call("answer_secret", { threadId, approvalId, secret }),
};

export const updateCommands = {
  updateStatus: () => call("update_status"),
  checkForUpdates: () => call("check_for_updates"),
  restartToUpdate: (force: boolean) => call("restart_to_update", { force }),
};

export const usageCommands = {
  getUsage: (kind: AgentKind, refresh = false) => callCommand<ProviderUsage>("get_usage", { kind, refresh }),
};

export const commands = {
  ...agentCommands,
  ...attachmentCommands,
  ...backgroundCommands,
  ...computerCommands,
  ...fileCommands,
  ...gitCommands,
  ...importCommands,
  ...logCommands,
  ...mcpCommands,
  ...modelCommands,
  ...projectCommands,
  ...scheduleCommands,
  ...settingsCommands,
  ...skillCommands,
  ...terminalCommands,
  ...threadCommands,
  ...turnCommands,
  ...updateCommands,
  ...usageCommands,
};

export type Commands = typeof commands;

/**
 * The reads the thread list starts from: every thread, the sidebar folders and the last open thread's id,
 * and that thread in full, asked as soon as its id is known; and the sidebar's collapsed sections, which
 * the task tree waits for.
 */
function startReads() {
  const last = commands.getLastThread();
  // The folders and the collapsed sections are asked before the list: the window answers them at once,
  // while building the list of a big workspace holds the engine's store, which every other read then
  // waits for. The tree shows its rows only once both the list and the collapsed sections are in: asked
  // after the list, the collapsed sections came after it, and the first frame with rows a render later.
  const folders = commands.listFolders();
  const collapsed = commands.getCollapsed();
  const opened = last.then((id) => (id === null ? null : commands.getThread(id)));
  // The store reports nothing of a failed read; until it asks, a failure is not an unhandled one.
  opened.catch(() => {});
  collapsed.catch(() => {});
  return { lists: Promise.allSettled([commands.listThreads(), folders, last]), opened, collapsed };
}

export type ThreadStartReads = ReturnType<typeof startReads>;

let earlyStartReads: ThreadStartReads | undefined;

/**
 * Sends the thread list's start reads as the page's script starts, when the workspace is the screen to
 * show: a big workspace's list, and the thread it opens, then travel while the workspace's code loads and
 * the settings are read.
 */
export function sendThreadStartReads(): void {
  earlyStartReads ??= startReads();
}

/**
 * Forgets start reads sent early: conversations imported since then make them stale, and the thread list
 * reads afresh when the workspace starts.
 */
export function dropThreadStartReads(): void {
  earlyStartReads = undefined;
}

/** The thread list's start reads: those sent early, taken once, or else new ones. */
export function threadStartReads(): ThreadStartReads {
  const reads = earlyStartReads ?? startReads();
  earlyStartReads = undefined;
  return reads;
}
