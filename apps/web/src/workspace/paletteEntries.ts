// The command palette's entries for the workspace as it stands: the actions first, then one entry per live
// chat or task under its project's name (or "Chats"), then one per project.

import type { Project, Thread } from "../ipc/types";
import { capitalize } from "../shared/format";
import type { PaletteItem } from "./palette";

export interface PaletteState {
  projects: readonly Project[];
  currentProject: Project | null;
  /** The open thread, if any. */
  open: Thread | null;
  /** Live threads (neither archived nor subagent threads), in the store's order. */
  threads: readonly Thread[];
  /** The key label of a shortcut command, or null when it has no key. */
  keyLabel: (command: string) => string | null;
}

export interface PaletteActions {
  newTask: (projectId: string | null) => void;
  chatBackground: (threadId: string) => void;
  toggleTheme: () => void;
  openSettings: () => void;
  openFolder: () => void;
  openThread: (threadId: string) => void;
  selectProject: (projectId: string) => void;
  /** Runs the project's checks for a reply of a thread. */
  runChecks: (threadId: string, messageId: string) => void;
}

/** The reply whose checks the palette runs: the open task's last finished reply, while a project is current. */
export function checksTarget(currentProject: Project | null, open: Thread | null): string | null {
  if (!currentProject || !open || open.projectId === null) return null;
  for (let index = open.messages.length - 1; index >= 0; index--) {
    const message = open.messages[index];
    if (message.role === "assistant" && message.status !== "streaming") return message.id;
  }
  return null;
}

/**
 * The entry of each thread, kept while its record and the actions are the same: opening the palette over
 * ten thousand threads then makes no new entries, and their lower-cased labels are already known.
 */
const threadItems = new WeakMap<PaletteActions, WeakMap<Thread, PaletteItem>>();

export function paletteEntries(state: PaletteState, actions: PaletteActions): PaletteItem[] {
  const { currentProject, open } = state;
  const newKey = state.keyLabel("chat.new");
  const items: PaletteItem[] = [
    // With a project current, its key makes a task: the hint goes with that entry.
    { id: "action:new-chat", group: "Actions", groupKey: "actions", label: "New chat", hint: currentProject ? null : newKey, run: () => actions.newTask(null) },
  ];
  if (currentProject) {
    items.push({ id: "action:new-task", group: "Actions", groupKey: "actions", label: `New task in ${currentProject.name}`, hint: newKey, run: () => actions.newTask(currentProject.id) });
  }
  const checksFor = checksTarget(currentProject, open);
  if (open && checksFor !== null) {
    items.push({ id: "action:run-checks", group: "Actions", groupKey: "actions", label: "Run checks for the open task", run: () => actions.runChecks(open.id, checksFor) });
  }
  if (open && !open.parent) {
    items.push({ id: "action:background", group: "Actions", groupKey: "actions", label: "Change this chat's background", run: () => actions.chatBackground(open.id) });
  }
  items.push(
    { id: "action:theme", group: "Actions", groupKey: "actions", label: "Toggle theme", run: actions.toggleTheme },
    { id: "action:settings", group: "Actions", groupKey: "actions", label: "Open settings", hint: state.keyLabel("settings.open"), run: actions.openSettings },
    { id: "action:open-folder", group: "Actions", groupKey: "actions", label: "Open folder…", run: actions.openFolder },
  );
  const names = new Map(state.projects.map((project) => [project.id, project.name]));
  let cache = threadItems.get(actions);
  if (!cache) threadItems.set(actions, (cache = new WeakMap()));
  for (const thread of state.threads) {
    // A task of a project no longer listed has no row to open to.
    const group = thread.projectId === null ? "Chats" : names.get(thread.projectId);
    if (group === undefined) continue;
    let item = cache.get(thread);
    if (item?.group !== group) {
      item = { id: `thread:${thread.id}`, group, groupKey: thread.projectId === null ? "chats" : `project:${thread.projectId}`, label: capitalize(thread.title), run: () => actions.openThread(thread.id) };
      cache.set(thread, item);
    }
    items.push(item);
  }
  for (const project of state.projects) {
    items.push({ id: `project:${project.id}`, group: "Projects", groupKey: "projects", label: project.name, hint: project.path, run: () => actions.selectProject(project.id) });
  }
  return items;
}
