// An engine in memory behind the fake native layer: settings, projects, threads, folders, collapsed
// sections and the agent programs, answered with the engine's own sentences. The workspace tests drive the
// real page against it and read its state back.

import type { AgentKind, AgentStatus, Approval, FileChange, Folder, ImportScan, ImportSource, Message, Project, ScheduledTask, Settings, Thread, TurnFile } from "../../src/ipc/types";
import { defaultSettings } from "../../src/shared/settings";
import type { FakeNative } from "./native";

export interface EngineState {
  settings: Settings;
  threads: Thread[];
  folders: Folder[];
  collapsed: string[];
  lastThread: string | null;
  agents: Partial<Record<AgentKind, AgentStatus | string>>;
  /** Written files, by path. */
  files: Map<string, string>;
  scheduled: ScheduledTask[];
  /** What each import source holds; a string is the sentence its scan fails with, as it does for a source left out. */
  imports: Partial<Record<ImportSource, ImportScan | string>>;
  /** The working tree's changes, as "git_changes" lists them for every project. */
  changes: FileChange[];
  /** Project files that no longer exist, for "missing_files". */
  missing: string[];
  /** "turn_files" answers by path; a path not here was changed by the turn and not since. */
  turnFiles: Record<string, TurnFile>;
}

export function newThread(id: string, fields: Partial<Thread> = {}): Thread {
  return {
    id,
    title: id,
    projectId: null,
    folderId: null,
    agent: "claude",
    model: null,
    accessMode: "supervised",
    effort: null,
    compactWindow: null,
    role: null,
    planMode: false,
    contextPending: false,
    slashCommands: [],
    background: null,
    sessionId: null,
    createdAt: Date.now() - 3_600_000,
    archivedAt: null,
    importedFrom: null,
    favorite: false,
    pinned: false,
    parent: null,
    goal: null,
    messages: [],
    ...fields,
  };
}

export function newMessage(id: string, fields: Partial<Message> = {}): Message {
  return {
    id,
    role: "user",
    text: "",
    createdAt: Date.now() - 3_600_000,
    status: "complete",
    tools: [],
    plan: [],
    files: [],
    error: null,
    approvals: [],
    attachments: [],
    steer: false,
    queued: false,
    background: [],
    cutOff: false,
    refusal: null,
    parts: [],
    finishedAt: null,
    usage: null,
    turn: null,
    ...fields,
  };
}

/** A pending command approval without rules to offer; tests change what they need. */
export function newApproval(id: string, fields: Partial<Approval> = {}): Approval {
  return { id, title: "Run git status", detail: "", status: "pending", questions: [], answers: {}, suggestions: [], auto: false, ...fields };
}

/** The engine's starting permission rules, in its order. */
export const defaultPermissionRules = [
  ...["cd", "ls", "pwd", "cat", "head", "tail", "wc", "grep", "rg", "echo", "which", "file", "stat", "tree", "du", "df", "git status", "git diff", "git log", "git show"].map(
    (pattern) => ({ id: `default:${pattern}`, kind: "command", pattern, effect: "allow" }),
  ),
  ...["sudo", "rm", "git push", "git reset", "git clean", "dd"].map((pattern) => ({ id: `default:${pattern}`, kind: "command", pattern, effect: "ask" })),
];

const pictureExtensions = new Set(["png", "jpg", "jpeg", "webp", "gif"]);

const projectName = (path: string) => path.split("/").filter(Boolean).at(-1) ?? path;

export class FakeEngine {
  readonly state: EngineState;
  private nextId = 1;

  constructor(fields: Partial<EngineState> = {}) {
    this.state = {
      settings: { ...defaultSettings, onboarded: true },
      threads: [],
      folders: [],
      collapsed: [],
      lastThread: null,
      agents: {},
      files: new Map(),
      scheduled: [],
      imports: {},
      changes: [],
      missing: [],
      turnFiles: {},
      ...fields,
    };
  }

  addProject(path: string): Project {
    const project = { id: `p${this.nextId++}`, name: projectName(path), path };
    this.state.settings = { ...this.state.settings, projects: [...this.state.settings.projects, project] };
    return project;
  }

  thread(id: string): Thread {
    const thread = this.state.threads.find((held) => held.id === id);
    if (!thread) throw "Chat not found";
    return thread;
  }

  private change(id: string, fields: Partial<Thread>): null {
    const thread = this.thread(id);
    Object.assign(thread, fields);
    return null;
  }

  /** Answers the workspace's commands on a fake native layer. */
  install(fake: FakeNative): this {
    const s = this.state;
    const str = (value: unknown) => String(value);
    fake
      .on("get_settings", () => structuredClone(s.settings))
      .on("save_settings", ({ args }) => {
        s.settings = structuredClone(args.settings as Settings);
        return null;
      })
      .on("list_threads", () => s.threads.map((thread) => ({ ...thread, messages: thread.messages.slice(-1) })))
      .on("get_thread", ({ args }) => structuredClone(this.thread(str(args.id))))
      .on("list_folders", () => structuredClone(s.folders))
      .on("get_last_thread", () => s.lastThread)
      .on("set_last_thread", ({ args }) => {
        s.lastThread = str(args.id);
        return null;
      })
      .on("get_collapsed", () => [...s.collapsed])
      .on("set_collapsed", ({ args }) => {
        s.collapsed = [...(args.ids as string[])];
        return null;
      })
      .on("create_thread", ({ args }) => {
        const request = args.request as Thread & { id: string };
        if (request.projectId && !s.settings.projects.some((project) => project.id === request.projectId)) throw "Project not found";
        const thread = newThread(request.id, {
          title: request.projectId ? "New task" : "New chat",
          projectId: request.projectId,
          agent: request.agent,
          model: request.model,
          accessMode: request.accessMode,
          createdAt: Date.now(),
        });
        s.threads.unshift(thread);
        return structuredClone(thread);
      })
      .on("rename_thread", ({ args }) => this.change(str(args.id), { title: str(args.title) }))
      .on("set_thread_archived", ({ args }) => this.change(str(args.id), { archivedAt: args.archived ? Date.now() : null }))
      .on("set_thread_favorite", ({ args }) => this.change(str(args.id), { favorite: !!args.favorite }))
      .on("set_thread_pinned", ({ args }) => this.change(str(args.id), { pinned: !!args.pinned }))
      .on("set_thread_background", ({ args }) => this.change(str(args.id), { background: (args.background ?? null) as Thread["background"] }))
      .on("delete_thread", ({ args }) => {
        this.thread(str(args.id));
        s.threads = s.threads.filter((thread) => thread.id !== args.id);
        return null;
      })
      .on("reorder_threads", ({ args }) => {
        const ids = args.ids as string[];
        const moved = ids.map((id) => this.thread(id));
        for (const thread of moved) thread.folderId = (args.folderId as string | null) ?? null;
        // The listed threads take the place of the first of them, in the order given.
        const first = s.threads.findIndex((thread) => ids.includes(thread.id));
        const rest = s.threads.filter((thread) => !ids.includes(thread.id));
        rest.splice(Math.min(first, rest.length), 0, ...moved);
        s.threads = rest;
        return null;
      })
      .on("create_folder", ({ args }) => {
        const folder = { id: `f${this.nextId++}`, projectId: str(args.projectId), name: str(args.name) };
        s.folders.push(folder);
        return folder;
      })
      .on("rename_folder", ({ args }) => {
        const folder = s.folders.find((held) => held.id === args.id);
        if (!folder) throw "Folder not found";
        folder.name = str(args.name);
        return null;
      })
      .on("remove_folder", ({ args }) => {
        s.folders = s.folders.filter((folder) => folder.id !== args.id);
        for (const thread of s.threads) if (thread.folderId === args.id) thread.folderId = null;
        return null;
      })
      .on("add_project", ({ args }) => {
        const path = str(args.path);
        return s.settings.projects.find((project) => project.path === path) ?? this.addProject(path);
      })
      .on("remove_project", ({ args }) => {
        s.settings = { ...s.settings, projects: s.settings.projects.filter((project) => project.id !== args.id) };
        s.threads = s.threads.filter((thread) => thread.projectId !== args.id);
        s.folders = s.folders.filter((folder) => folder.projectId !== args.id);
        return null;
      })
      .on("rename_project", ({ args }) => {
        s.settings = {
          ...s.settings,
          projects: s.settings.projects.map((project) => (project.id === args.id ? { ...project, name: str(args.name) } : project)),
        };
        return null;
      })
      .on("detect_agent", ({ args }) => {
        const answer = s.agents[args.kind as AgentKind];
        if (answer === undefined) return { kind: args.kind, installed: false, version: null, signedIn: false, detail: "" };
        if (typeof answer === "string") throw answer;
        return answer;
      })
      .on("watch_project", () => null)
      .on("git_branch", () => "main")
      .on("git_changes", () => structuredClone(s.changes))
      .on("accept_file", ({ args }) => {
        const change = s.changes.find((held) => held.path === args.path);
        if (!change) throw `${str(args.path)} has no changes`;
        change.staged = true;
        return null;
      })
      .on("revert_file", ({ args }) => {
        if (!s.changes.some((held) => held.path === args.path)) throw `${str(args.path)} has no changes`;
        s.changes = s.changes.filter((held) => held.path !== args.path);
        return null;
      })
      .on("missing_files", ({ args }) => (args.paths as string[]).filter((path) => s.missing.includes(path)))
      .on("file_media", ({ args }) => (args.paths as string[]).map((path) => ({ path, absolute: `/home/ann/src/app/${path}`, size: 120, kind: "text" })))
      .on("turn_files", ({ args }) =>
        (args.paths as string[]).map((path) => structuredClone(s.turnFiles[path] ?? { path, additions: 1, deletions: 0, state: "uncommitted" })),
      )
      .on("remove_queued", () => null)
      .on("save_text_file", ({ args }) => {
        s.files.set(str(args.path), str(args.text));
        return null;
      })
      .on("open_thread_logs", () => null)
      .on("list_scheduled_tasks", () => structuredClone(s.scheduled))
      .on("save_scheduled_task", ({ args }) => {
        const task = structuredClone(args.task as ScheduledTask);
        if (task.id === "") task.id = `s${this.nextId++}`;
        else if (!s.scheduled.some((held) => held.id === task.id)) throw "The scheduled task no longer exists";
        s.scheduled = [...s.scheduled.filter((held) => held.id !== task.id), task];
        return structuredClone(task);
      })
      .on("remove_scheduled_task", ({ args }) => {
        s.scheduled = s.scheduled.filter((held) => held.id !== args.id);
        return null;
      })
      .on("run_scheduled_task", ({ args }) => {
        const task = s.scheduled.find((held) => held.id === args.id);
        if (!task) throw "The scheduled task no longer exists";
        const thread = newThread(`run${this.nextId++}`, { title: task.name, projectId: task.projectId, agent: task.agent, createdAt: Date.now() });
        s.threads.unshift(thread);
        task.lastRunAt = Date.now();
        task.recentRuns = [{ at: task.lastRunAt, threadId: thread.id, outcome: "started" as const, detail: null }, ...task.recentRuns].slice(0, 5);
        return structuredClone(thread);
      })
      .on("scan_imports", ({ args }) => {
        const kind = args.kind as ImportSource;
        const held = s.imports[kind] ?? "Permission denied";
        if (typeof held === "string") throw held;
        return structuredClone(held);
      })
      .on("import_threads", ({ args }) => {
        let count = 0;
        for (const kind of args.kinds as ImportSource[]) {
          const held = s.imports[kind];
          if (typeof held !== "object") continue;
          for (let at = 0; at < held.new; at += 1) s.threads.push(newThread(`imported${this.nextId++}`, { title: `${kind} conversation ${at + 1}` }));
          count += held.new;
          held.new = 0;
        }
        return count;
      })
      .on("export_logs", ({ args }) => {
        s.files.set(str(args.path), "zip");
        return null;
      })
      .on("open_logs_folder", () => null)
      .on("default_permission_rules", () => structuredClone(defaultPermissionRules))
      .on("import_background_image", ({ args }) => {
        const path = str(args.path);
        const extension = path.split(".").at(-1)?.toLowerCase() ?? "";
        if (!pictureExtensions.has(extension)) throw `${path} is not a PNG, JPEG, WebP or GIF picture`;
        if (!s.files.has(path)) throw "No such file or directory";
        const stored = `/home/ann/.local/share/quorbelin/backgrounds/b${this.nextId++}.${extension === "jpeg" ? "jpg" : extension}`;
        s.files.set(stored, s.files.get(path)!);
        return stored;
      })
      .on("reveal_file", () => null);
    return this;
  }
}
