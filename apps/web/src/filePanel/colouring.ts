// Colouring for the file panel. Short files are coloured at once in the page; longer ones go to one module
// worker shared by every panel, created when first needed. When the worker fails, whatever waits on it
// stays plain and the next request starts a new worker.

import { highlightLimit } from "../code/languages";
import { loadColouring } from "../code/loader";

/** Files up to this many lines are coloured in the page; longer ones (up to the highlight limit) in the worker. */
export const inlineLimit = 1000;

export interface ColourRequest {
  id: number;
  lines: string[];
  grammar: string;
}
/** One part of the answer: the HTML of the lines from `at` on; null when the lines cannot be coloured. */
export interface ColourAnswer {
  id: number;
  at: number;
  lines: string[] | null;
  /** The answer's last part. */
  last: boolean;
}

export interface ColourWorker {
  postMessage(message: ColourRequest): void;
  onmessage: ((event: MessageEvent<ColourAnswer>) => void) | null;
  onerror: ((event: unknown) => void) | null;
  terminate(): void;
}

let makeWorker: () => ColourWorker = () =>
  new Worker(new URL("./highlight.worker.ts", import.meta.url), { type: "module" }) as unknown as ColourWorker;
let worker: ColourWorker | null = null;
let nextId = 1;
interface Waiting {
  resolve: (lines: string[] | null) => void;
  parts: string[][];
}
const waiting = new Map<number, Waiting>();

/** Tests give their own worker; the next request starts it. */
export function setColourWorker(factory: () => ColourWorker): void {
  worker?.terminate();
  worker = null;
  waiting.clear();
  makeWorker = factory;
}

function failAll(): void {
  const held = [...waiting.values()];
  waiting.clear();
  worker?.terminate();
  worker = null;
  for (const { resolve } of held) resolve(null);
}

function colourWorker(): ColourWorker {
  if (worker) return worker;
  const started = makeWorker();
  started.onmessage = (event) => {
    const { id, lines, last } = event.data;
    const held = waiting.get(id);
    if (!held) return;
    if (lines === null) {
      waiting.delete(id);
      held.resolve(null);
      return;
    }
    held.parts.push(lines);
    if (!last) return;
    waiting.delete(id);
    held.resolve(held.parts.flat());
  };
  started.onerror = () => failAll();
  worker = started;
  return started;
}

/** Lines coloured by the worker; null when it cannot colour them. */
export function colourInWorker(lines: string[], grammar: string): Promise<string[] | null> {
  return new Promise((resolve) => {
    const id = nextId++;
    waiting.set(id, { resolve, parts: [] });
    try {
      colourWorker().postMessage({ id, lines, grammar });
    } catch {
      failAll();
    }
  });
}

export type ColourRoute = "none" | "inline" | "worker";

/** Where a file of `count` lines in a language with or without a grammar is coloured. */
export function colourRoute(count: number, grammar: string | null): ColourRoute {
  if (!grammar || count === 0 || count > highlightLimit) return "none";
  return count <= inlineLimit ? "inline" : "worker";
}

/** Lines coloured in the page, loading the highlighter and the grammar the first time; null when it cannot. */
export async function colourInline(lines: string[], grammar: string): Promise<string[] | null> {
  try {
    const highlighter = await loadColouring(grammar);
    const language = highlighter?.resolveLanguage(grammar);
    if (!highlighter || !language) return null;
    return highlighter.highlightToLines(lines.join("\n"), language);
  } catch {
    return null;
  }
}
