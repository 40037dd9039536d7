// The archived view's groups: archived chats, then each project with archived threads, in the settings'
// order, with the folders that hold some of them and the rest at the project's top level. Pure; the view
// (ArchivedView.tsx) draws them.

import type { Folder, Project, Thread } from "../ipc/types";

export interface ArchivedFolder {
  folder: Folder;
  threads: Thread[];
}

export interface ArchivedProject {
  project: Project;
  folders: ArchivedFolder[];
  /** Threads at the top level, or in a folder that no longer exists. */
  top: Thread[];
}

export interface ArchivedGroups {
  chats: Thread[];
  projects: ArchivedProject[];
}

/** Groups archived threads (not subagent threads), each list in the store's order. */
export function archivedGroups(threads: readonly Thread[], projects: readonly Project[], folders: readonly Folder[]): ArchivedGroups {
  const chats: Thread[] = [];
  const byProject = new Map<string, Thread[]>();
  for (const thread of threads) {
    if (thread.projectId === null) chats.push(thread);
    else {
      let list = byProject.get(thread.projectId);
      if (!list) byProject.set(thread.projectId, (list = []));
      list.push(thread);
    }
  }
  const shown: ArchivedProject[] = [];
  for (const project of projects) {
    const mine = byProject.get(project.id);
    if (!mine) continue;
    const inFolder = new Map<string, Thread[]>();
    for (const folder of folders) if (folder.projectId === project.id) inFolder.set(folder.id, []);
    const top: Thread[] = [];
    for (const thread of mine) {
      const list = thread.folderId === null ? undefined : inFolder.get(thread.folderId);
      if (list) list.push(thread);
      else top.push(thread);
    }
    const withThreads = folders
      .filter((folder) => folder.projectId === project.id && inFolder.get(folder.id)!.length > 0)
      .map((folder) => ({ folder, threads: inFolder.get(folder.id)! }));
    shown.push({ project, folders: withThreads, top });
  }
  return { chats, projects: shown };
}

/** Every thread a group holds: for a project, its folders' threads and its top-level ones. */
export function projectThreads(group: ArchivedProject): Thread[] {
  return [...group.folders.flatMap((entry) => entry.threads), ...group.top];
}

/** Every archived thread shown, in the view's order, collapsed or not. */
export function allArchived(groups: ArchivedGroups): Thread[] {
  return [...groups.chats, ...groups.projects.flatMap(projectThreads)];
}

/** "Collapse all": the chats and every project shown; folders keep their state. */
export function collapseAll(collapsed: ReadonlySet<string>, groups: ArchivedGroups): Set<string> {
  const next = new Set(collapsed);
  if (groups.chats.length) next.add("chats");
  for (const entry of groups.projects) next.add(entry.project.id);
  return next;
}
