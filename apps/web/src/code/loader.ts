// The highlighter and its grammars are megabytes of script that the first paint does not need. The
// highlighter is a chunk of its own, fetched the first time something asks to colour code, and each
// grammar another, fetched the first time code in its language shows. Until both are here code shows
// plain; whoever showed it plain is told when it can be coloured.

import { grammarFor } from "./grammars";

export type Highlighter = typeof import("./highlight");

let highlighter: Highlighter | null = null;
let loading: Promise<Highlighter> | null = null;
const listeners = new Set<() => void>();

/** The highlighter once it has loaded, or null while it has not (without starting the load). */
export function loadedHighlighter(): Highlighter | null {
  return highlighter;
}

/** The highlighter without any grammar, loading it the first time. A failed load is tried again at the next call. */
export function loadHighlighter(): Promise<Highlighter> {
  loading ??= import("./highlight").then(
    (module) => {
      highlighter = module;
      return module;
    },
    (error: unknown) => {
      loading = null;
      throw error;
    },
  );
  return loading;
}

/** The highlighter when it can colour code in `language` at once; null when unknown or not fetched yet. */
export function colouringFor(language: string | null | undefined): Highlighter | null {
  return highlighter?.resolveLanguage(language) ? highlighter : null;
}

/**
 * The highlighter with the grammar of `language`, fetching what is missing; null, with nothing fetched,
 * for a language no grammar answers to. Everyone waiting for colours hears of each grammar that arrives.
 */
export async function loadColouring(language: string | null | undefined): Promise<Highlighter | null> {
  if (!grammarFor(language)) return null;
  const ready = colouringFor(language);
  if (ready) return ready;
  const module = await loadHighlighter();
  if (module.resolveLanguage(language)) return module;
  await module.loadLanguage(language);
  for (const listener of [...listeners]) listener();
  return module;
}

/** Calls `listener` each time a grammar arrives, until the returned function is called. */
export function whenColouringLoads(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
