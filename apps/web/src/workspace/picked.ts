// The page-wide list of picked sidebar rows. Rows subscribe to their own key and hear only of changes to
// their own membership.

import { useSyncExternalStore } from "react";
import { targetKey, type Target } from "./tree";

type Listener = () => void;

let picked: readonly Target[] = [];
let keys: ReadonlySet<string> = new Set();
const wholeListeners = new Set<Listener>();
const keyListeners = new Map<string, Set<Listener>>();

export const pickedRows = {
  get list(): readonly Target[] {
    return picked;
  },
  has(key: string): boolean {
    return keys.has(key);
  },
  set(next: readonly Target[]): void {
    const nextKeys = next.map(targetKey);
    const before = picked.map(targetKey);
    if (nextKeys.length === before.length && nextKeys.every((key, at) => key === before[at])) return;
    const after = new Set(nextKeys);
    const changed = before.filter((key) => !after.has(key)).concat(nextKeys.filter((key) => !keys.has(key)));
    picked = next;
    keys = after;
    for (const listener of [...wholeListeners]) listener();
    for (const key of changed) for (const listener of [...(keyListeners.get(key) ?? [])]) listener();
  },
  clear(): void {
    pickedRows.set([]);
  },
  subscribe(listener: Listener): () => void {
    wholeListeners.add(listener);
    return () => wholeListeners.delete(listener);
  },
  subscribeKey(key: string, listener: Listener): () => void {
    let set = keyListeners.get(key);
    if (!set) keyListeners.set(key, (set = new Set()));
    set.add(listener);
    return () => set.delete(listener);
  },
};

export function usePicked(): readonly Target[] {
  return useSyncExternalStore(pickedRows.subscribe, () => picked);
}

export function useIsPicked(key: string): boolean {
  return useSyncExternalStore(
    (listener) => pickedRows.subscribeKey(key, listener),
    () => keys.has(key),
  );
}
