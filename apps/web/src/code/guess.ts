// The language of pasted code: JSON is recognised at once, logs are left as text, and everything else
// goes to the detection worker, whose unclear guesses need highlight.js to agree.

import type { DetectAnswer, Guess } from "./detection";
import { trustedWhenUnclear } from "./detection";
import { looksLikeLog } from "./languages";

type Pending = (guess: Guess) => void;

export interface DetectWorker {
  postMessage(message: unknown): void;
  onmessage: ((event: MessageEvent<DetectAnswer>) => void) | null;
  onerror: ((event: unknown) => void) | null;
  terminate(): void;
}

let makeWorker: () => DetectWorker = () =>
  new Worker(new URL("./detect.worker.ts", import.meta.url), { type: "module" }) as unknown as DetectWorker;
let worker: DetectWorker | null = null;
let nextId = 1;
const pending = new Map<number, Pending>();

/** Tests replace the worker; the next guess starts the given one. */
export function setDetectWorker(factory: () => DetectWorker): void {
  worker?.terminate();
  worker = null;
  pending.clear();
  nextId = 1;
  makeWorker = factory;
}

function failAll(): void {
  const waiting = [...pending.values()];
  pending.clear();
  worker?.terminate();
  worker = null;
  for (const resolve of waiting) resolve({ language: null, clear: false });
}

function detector(): DetectWorker {
  if (worker) return worker;
  const started = makeWorker();
  started.onmessage = (event) => {
    const answer = event.data;
    if ("error" in answer) return failAll();
    const resolve = pending.get(answer.id);
    pending.delete(answer.id);
    resolve?.(answer.guess);
  };
  started.onerror = () => failAll();
  worker = started;
  return started;
}

function isJsonStructure(text: string): boolean {
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null;
  } catch {
    return false;
  }
}

/** The language of pasted text, or null. */
export async function guessLanguage(text: string): Promise<string | null> {
  if (isJsonStructure(text)) return "json";
  if (looksLikeLog(text)) return null;
  const id = nextId++;
  const guess = await new Promise<Guess>((resolve) => {
    pending.set(id, resolve);
    detector().postMessage({ id, text });
  });
  if (!guess.language) return null;
  if (guess.clear) return guess.language;
  if (!trustedWhenUnclear.has(guess.language)) return null;
  // The relevance scorer is loaded only when a guess needs it.
  const { languageRelevance } = await import("./relevance");
  return (await languageRelevance(text.slice(0, 10_000), guess.language)) >= 2 ? guess.language : null;
}
