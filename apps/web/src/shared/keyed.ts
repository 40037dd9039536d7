// Listeners of a set of keys: some hear of every change, others only of changes to their own key.

type Listener = () => void;

export function keyedListeners() {
  const whole = new Set<Listener>();
  const byKey = new Map<string, Set<Listener>>();
  return {
    subscribe(listener: Listener): () => void {
      whole.add(listener);
      return () => whole.delete(listener);
    },
    subscribeKey(key: string, listener: Listener): () => void {
      let set = byKey.get(key);
      if (!set) byKey.set(key, (set = new Set()));
      set.add(listener);
      return () => set.delete(listener);
    },
    /** Tells the listeners of each changed key, then, when anything changed, every whole-set listener. */
    notify(changed: readonly string[], force = false): void {
      for (const key of changed) for (const listener of [...(byKey.get(key) ?? [])]) listener();
      if (changed.length || force) for (const listener of [...whole]) listener();
    },
  };
}
