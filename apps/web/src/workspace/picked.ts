// The page-wide list of picked sidebar rows. Rows subscribe to their own key and hear only of changes to
// their own membership.

import { useSyncExternalStore } from "react";
import { keyedListeners } from "../shared/keyed";
import { targetKey, type Target } from "./tree";

let picked: readonly Target[] = [];
let keys: ReadonlySet<string> = new Set();
const listeners = keyedListeners();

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
    // The order changed even when no row's membership did: whole-list listeners hear of it.
    listeners.notify(changed, true);
  },
  clear(): void {
    pickedRows.set([]);
  },
  subscribe: listeners.subscribe,
  subscribeKey: listeners.subscribeKey,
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
