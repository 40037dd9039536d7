// The task tree's order of rows and the rules that walk it: ranges, keyboard moves, name suffixes and the
// thread to open next after a removal. Pure functions, shared by the tree and the workspace controller.

import type { Folder, Project, Thread } from "../ipc/types";

export type TargetKind = "thread" | "project" | "folder";

export interface Target {
  kind: TargetKind;
  id: string;
}

export const targetKey = (target: Target) => `${target.kind}:${target.id}`;
export const folderCollapseId = (folderId: string) => `folder:${folderId}`;

export interface ModelRow {
  target: Target;
  key: string;
  /** The key of the project or folder row this row sits under. */
  parent: string | null;
}

export interface TreeInput {
  projects: readonly Project[];
  folders: readonly Folder[];
  /** Live threads, in the store's order. */
  threads: readonly Thread[];
  leaving: ReadonlySet<string>;
  collapsed: ReadonlySet<string>;
}

const row = (kind: TargetKind, id: string, parent: string | null): ModelRow => ({
  target: { kind, id },
  key: `${kind}:${id}`,
  parent,
});

export interface ThreadGroups {
  byProject: Map<string, Thread[]>;
  chats: Thread[];
  favorites: Thread[];
}

/** Threads of each project and folder, in list order, without favorites and leaving ones. */
export function groupThreads(input: Pick<TreeInput, "threads" | "leaving">): ThreadGroups {
  const byProject = new Map<string, Thread[]>();
  const chats: Thread[] = [];
  const favorites: Thread[] = [];
  for (const thread of input.threads) {
    if (input.leaving.has(thread.id)) continue;
    if (thread.favorite) favorites.push(thread);
    else if (thread.projectId === null) chats.push(thread);
    else {
      let list = byProject.get(thread.projectId);
      if (!list) byProject.set(thread.projectId, (list = []));
      list.push(thread);
    }
  }
  return { byProject, chats, favorites };
}

/**
 * The Projects section row by row: each project, then unless collapsed its pinned threads, each folder with
 * (unless collapsed) its unpinned threads, then its unpinned threads outside folders. Each thread is visited
 * once per project, however many folders the project has: the list may hold ten thousand.
 */
export function buildRowModel(input: TreeInput, groups: ThreadGroups = groupThreads(input)): ModelRow[] {
  const { byProject } = groups;
  const foldersOf = new Map<string, Folder[]>();
  for (const folder of input.folders) {
    let list = foldersOf.get(folder.projectId);
    if (!list) foldersOf.set(folder.projectId, (list = []));
    list.push(folder);
  }
  const rows: ModelRow[] = [];
  for (const project of input.projects) {
    const projectKey = `project:${project.id}`;
    rows.push(row("project", project.id, null));
    if (input.collapsed.has(project.id)) continue;
    const mine = byProject.get(project.id) ?? [];
    const folders = foldersOf.get(project.id) ?? [];
    const inFolder = new Map<string, Thread[]>(folders.map((folder) => [folder.id, []]));
    const loose: Thread[] = [];
    for (const thread of mine) {
      if (thread.pinned) rows.push(row("thread", thread.id, projectKey));
      else ((thread.folderId !== null && inFolder.get(thread.folderId)) || loose).push(thread);
    }
    for (const folder of folders) {
      const folderKey = `folder:${folder.id}`;
      rows.push(row("folder", folder.id, projectKey));
      if (input.collapsed.has(folderCollapseId(folder.id))) continue;
      for (const thread of inFolder.get(folder.id)!) rows.push(row("thread", thread.id, folderKey));
    }
    for (const thread of loose) rows.push(row("thread", thread.id, projectKey));
  }
  return rows;
}

/** Favorites and chats, then the Projects section: what the controller walks to choose the next thread. */
export function publishedRows(input: TreeInput, model: readonly ModelRow[], groups: ThreadGroups = groupThreads(input)): ModelRow[] {
  const { favorites, chats } = groups;
  const top = (thread: Thread) => row("thread", thread.id, null);
  return favorites.map(top).concat(chats.map(top), model);
}

/** The rows from one to the other, both included, in model order; none when either is not in the model. */
export function rangeBetween(model: readonly ModelRow[], from: string, to: string): Target[] | null {
  const a = model.findIndex((entry) => entry.key === from);
  const b = model.findIndex((entry) => entry.key === to);
  if (a === -1 || b === -1) return null;
  const [start, end] = a <= b ? [a, b] : [b, a];
  return model.slice(start, end + 1).map((entry) => entry.target);
}

export type KeyMove =
  | { kind: "move"; to: ModelRow }
  | { kind: "expand"; key: string }
  | { kind: "collapse"; key: string }
  | { kind: "toggle"; key: string }
  | { kind: "open"; to: ModelRow }
  | { kind: "rename"; to: ModelRow }
  | { kind: "none" };

const collapseIdOf = (target: Target) => (target.kind === "folder" ? folderCollapseId(target.id) : target.id);

/** What a key does on the tree, from the current row (the anchor). */
export function keyMove(model: readonly ModelRow[], current: string | null, key: string, collapsed: ReadonlySet<string>): KeyMove {
  if (!model.length) return { kind: "none" };
  const at = current === null ? -1 : model.findIndex((entry) => entry.key === current);
  const here = at === -1 ? undefined : model[at];
  switch (key) {
    case "ArrowDown":
      return { kind: "move", to: at === -1 ? model[0] : model[Math.min(at + 1, model.length - 1)] };
    case "ArrowUp":
      return { kind: "move", to: at === -1 ? model[0] : model[Math.max(at - 1, 0)] };
    case "Home":
      return { kind: "move", to: model[0] };
    case "End":
      return { kind: "move", to: model[model.length - 1] };
    case "ArrowRight": {
      if (!here || here.target.kind === "thread") return { kind: "none" };
      if (collapsed.has(collapseIdOf(here.target))) return { kind: "expand", key: collapseIdOf(here.target) };
      const next = model[at + 1];
      return next?.parent === here.key ? { kind: "move", to: next } : { kind: "none" };
    }
    case "ArrowLeft": {
      if (!here) return { kind: "none" };
      if (here.target.kind !== "thread" && !collapsed.has(collapseIdOf(here.target))) return { kind: "collapse", key: collapseIdOf(here.target) };
      const parent = here.parent === null ? undefined : model.find((entry) => entry.key === here.parent);
      return parent ? { kind: "move", to: parent } : { kind: "none" };
    }
    case "Enter":
      if (!here) return { kind: "none" };
      return here.target.kind === "thread" ? { kind: "open", to: here } : { kind: "toggle", key: collapseIdOf(here.target) };
    case "F2":
      return here ? { kind: "rename", to: here } : { kind: "none" };
    default:
      return { kind: "none" };
  }
}

/**
 * The thread to open when the open one goes: the first thread after it in the published rows that is not
 * going too, else the nearest one before it.
 */
export function nextThread(rows: readonly ModelRow[], openId: string, going: ReadonlySet<string>): string | null {
  const threads = rows.filter((entry) => entry.target.kind === "thread").map((entry) => entry.target.id);
  const at = threads.indexOf(openId);
  if (at === -1) return null;
  const after = threads.slice(at + 1).find((id) => !going.has(id));
  if (after) return after;
  return [...threads.slice(0, at)].reverse().find((id) => !going.has(id)) ?? null;
}

/**
 * For projects that share a name, the shortest tail of each path that tells them apart (the last segment
 * left out when it is the name itself).
 */
export function nameSuffixes(projects: readonly Project[]): Map<string, string> {
  const suffixes = new Map<string, string>();
  const byName = new Map<string, Project[]>();
  for (const project of projects) byName.set(project.name, [...(byName.get(project.name) ?? []), project]);
  for (const [name, group] of byName) {
    if (group.length < 2) continue;
    const segments = group.map((project) => {
      const parts = project.path.split(/[/\\]/).filter(Boolean);
      if (parts.at(-1) === name) parts.pop();
      return parts;
    });
    const longest = Math.max(...segments.map((parts) => parts.length));
    let chosen = longest;
    for (let length = 1; length <= longest; length++) {
      const tails = segments.map((parts) => parts.slice(-length).join("/"));
      if (new Set(tails).size === tails.length) {
        chosen = length;
        break;
      }
    }
    group.forEach((project, index) => suffixes.set(project.id, segments[index].slice(-chosen).join("/")));
  }
  return suffixes;
}
