// The sidebar sections shown collapsed (project ids, "folder:" + folder id), kept by the engine; and the
// operations that add, pick and relocate projects and bring the settings' project list up to date.

import { useSyncExternalStore } from "react";
import { commands } from "../ipc";
import type { Project, Settings } from "../ipc/types";
import { open } from "../shell";
import { keyedListeners } from "../shared/keyed";

let ids: ReadonlySet<string> = new Set();
let loaded = false;
const listeners = keyedListeners();

export const collapsedStore = {
  get ids(): ReadonlySet<string> {
    return ids;
  },
  get loaded(): boolean {
    return loaded;
  },
  replace(next: Iterable<string>): void {
    const after = new Set(next);
    const changed = [...ids].filter((id) => !after.has(id)).concat([...after].filter((id) => !ids.has(id)));
    ids = after;
    listeners.notify(changed);
  },
  subscribe: listeners.subscribe,
  subscribeId: listeners.subscribeKey,
  /** Replaces the set and saves it. */
  save(next: Iterable<string>): Promise<void> {
    collapsedStore.replace(next);
    return commands.setCollapsed([...ids]);
  },
  /** Takes the collapsed sections from `read`, a read of them already sent, or else asks for them. */
  async load(read: Promise<string[]> = commands.getCollapsed()): Promise<void> {
    try {
      collapsedStore.replace(await read);
    } catch {
      // An unreadable list shows everything expanded.
    }
    if (!loaded) {
      loaded = true;
      listeners.notify([], true);
    }
  },
  toggle(id: string): Promise<void> {
    const next = new Set(ids);
    if (!next.delete(id)) next.add(id);
    return collapsedStore.save(next);
  },
  expand(...targets: string[]): Promise<void> {
    if (!targets.some((id) => ids.has(id))) return Promise.resolve();
    return collapsedStore.save([...ids].filter((id) => !targets.includes(id)));
  },
};

export function useCollapsed(): { ids: ReadonlySet<string>; loaded: boolean } {
  const current = useSyncExternalStore(collapsedStore.subscribe, () => ids);
  const isLoaded = useSyncExternalStore(collapsedStore.subscribe, () => loaded);
  return { ids: current, loaded: isLoaded };
}

export function useIsCollapsed(id: string): boolean {
  return useSyncExternalStore(
    (listener) => collapsedStore.subscribeId(id, listener),
    () => ids.has(id),
  );
}

export type SettingsUpdate = (change: (current: Settings) => Settings) => Promise<void>;

/** Takes `projects` and `activeProjectId` from a fresh read of the settings. */
export async function refreshProjects(updateSettings: SettingsUpdate): Promise<void> {
  const fresh = await commands.getSettings();
  await updateSettings((current) => ({ ...current, projects: fresh.projects, activeProjectId: fresh.activeProjectId }));
}

/**
 * Adds each path as a project in turn; returns the ids of the ones that were projects already. New projects
 * start collapsed. The project list is refreshed in every case.
 */
export async function addProjects(paths: string[], known: readonly Project[], updateSettings: SettingsUpdate): Promise<string[]> {
  const present: string[] = [];
  try {
    for (const path of paths) {
      const project = await commands.addProject(path);
      if (known.some((held) => held.id === project.id)) present.push(project.id);
      else await collapsedStore.save([...collapsedStore.ids, project.id]).catch(() => {});
    }
  } finally {
    await refreshProjects(updateSettings);
  }
  return present;
}

export async function pickAndAddProject(known: readonly Project[], updateSettings: SettingsUpdate): Promise<string[]> {
  const path = await open({ directory: true });
  if (!path) return [];
  return addProjects([path], known, updateSettings);
}

export async function pickAndRelocateProject(projectId: string, updateSettings: SettingsUpdate): Promise<void> {
  const path = await open({ directory: true });
  if (!path) return;
  await commands.relocateProject(projectId, path);
  await refreshProjects(updateSettings);
}
