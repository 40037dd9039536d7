// What the changes view shows, worked out from the project's change list: the reply's own files first,
// the rest grouped by folder in the order a person's file manager would list them, and count columns
// wide enough that every row's numbers line up.

import { commands } from "../ipc";
import type { FileChange } from "../ipc/types";
import { confirm } from "../shell";

export interface ChangeGroup {
  /** The folder, "" for the project root. */
  dir: string;
  label: string;
  changes: FileChange[];
}

/** A path's folder part (before its last "/") and its file name. */
export function splitPath(path: string): { dir: string; name: string } {
  const at = path.lastIndexOf("/");
  return at < 0 ? { dir: "", name: path } : { dir: path.slice(0, at), name: path.slice(at + 1) };
}

/**
 * The changes not in `exclude`, grouped by folder; groups sorted by folder name with the host's collation
 * (the project root is the empty name, so it sorts first), changes in the order the engine listed them.
 */
export function groupChanges(changes: readonly FileChange[], exclude: ReadonlySet<string> = new Set(), collator = new Intl.Collator()): ChangeGroup[] {
  const groups = new Map<string, FileChange[]>();
  for (const change of changes) {
    if (exclude.has(change.path)) continue;
    const { dir } = splitPath(change.path);
    let group = groups.get(dir);
    if (!group) groups.set(dir, (group = []));
    group.push(change);
  }
  return [...groups.keys()]
    .sort((a, b) => (a === "" ? -1 : b === "" ? 1 : collator.compare(a, b)))
    .map((dir) => ({ dir, label: dir === "" ? "Project root" : dir, changes: groups.get(dir)! }));
}

/** Characters of each count column: the digits of the largest count (at least one), plus one for the sign. */
export function countsWidth(changes: readonly FileChange[]): number {
  let largest = 0;
  for (const change of changes) largest = Math.max(largest, change.additions, change.deletions);
  return String(Math.max(1, largest)).length + 1;
}

/** The reject confirmation's text for a number of changes. */
export function rejectQuestion(count: number): string {
  return `Discard changes to ${count === 1 ? "1 file" : `${count} files`}?`;
}

export interface FocusRow {
  path: string;
  /** The path's working-tree change, or null when the reply's file has none now. */
  change: FileChange | null;
  /** The file no longer exists (only for paths without a change). */
  missing: boolean;
}

/** The "From this reply" rows, in the reply's order. */
export function focusRows(paths: readonly string[], changes: readonly FileChange[], missing: ReadonlySet<string>): FocusRow[] {
  const byPath = new Map(changes.map((change) => [change.path, change]));
  return paths.map((path) => {
    const change = byPath.get(path) ?? null;
    return { path, change, missing: change === null && missing.has(path) };
  });
}

/**
 * Runs an action over each path in turn. Whatever happens part-way, `refresh` runs at the end: files
 * already staged or reverted must leave the list even when a later one failed. The failure is rethrown
 * for the caller's error line.
 */
export async function eachThenRefresh(paths: readonly string[], action: (path: string) => Promise<unknown>, refresh: () => Promise<unknown>): Promise<void> {
  try {
    for (const path of paths) await action(path);
  } finally {
    await refresh().catch(() => {});
  }
}

/** Stages each path with the project's index; nothing without a project. */
export async function stageChanges(projectId: string | null, paths: readonly string[], refresh: () => Promise<unknown>): Promise<void> {
  if (!projectId || !paths.length) return;
  await eachThenRefresh(paths, (path) => commands.acceptFile(projectId, path), refresh);
}

/**
 * Discards the changes to each path after the person said OK to the question; false when nothing was
 * asked or they cancelled, so nothing was called.
 */
export async function rejectChanges(projectId: string | null, paths: readonly string[], refresh: () => Promise<unknown>): Promise<boolean> {
  if (!projectId || !paths.length) return false;
  if (!(await confirm(rejectQuestion(paths.length), { title: "Reject", kind: "warning" }))) return false;
  await eachThenRefresh(paths, (path) => commands.revertFile(projectId, path), refresh);
  return true;
}
