// The highlighter with its grammars is megabytes of script that the first paint does not need, so it is a
// chunk of its own, fetched the first time something asks to colour code. Until it arrives code shows
// plain; whoever showed it plain is told when it can be coloured.

export type Highlighter = typeof import("./highlight");

let highlighter: Highlighter | null = null;
let loading: Promise<Highlighter> | null = null;
const waiting = new Set<(module: Highlighter) => void>();

/** The highlighter once it has loaded, or null while it has not (without starting the load). */
export function loadedHighlighter(): Highlighter | null {
  return highlighter;
}

/** The highlighter, loading it the first time. A failed load is tried again at the next call. */
export function loadHighlighter(): Promise<Highlighter> {
  loading ??= import("./highlight").then(
    (module) => {
      highlighter = module;
      for (const listener of [...waiting]) listener(module);
      waiting.clear();
      return module;
    },
    (error: unknown) => {
      loading = null;
      throw error;
    },
  );
  return loading;
}

/** Calls `listener` once the highlighter has loaded, if it has not yet; the returned function cancels that. */
export function whenHighlighterLoads(listener: (module: Highlighter) => void): () => void {
  if (highlighter) return () => {};
  waiting.add(listener);
  return () => waiting.delete(listener);
}
