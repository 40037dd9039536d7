// What the engine knows about a reply's files (their media, which are gone, what became of each file the
// turn changed), asked through queries whose answers are kept per working-tree state: a row the list
// recycles shows its files at once when it comes back into view, and a new change list (the project
// changed on disk) makes the queries run again.

import { createContext, useContext, useEffect, useRef, useState } from "react";
import { commands } from "../ipc";
import type { FileMedia, TurnFile, TurnTrees } from "../ipc/types";

/** How many change lists each cache keeps answers for. */
export const GENERATIONS = 8;

// A change list is identified by its JSON text, worked out once per list object.
const listTexts = new WeakMap<object, string>();
function generationOf(changes: object): string {
  let text = listTexts.get(changes);
  if (text === undefined) listTexts.set(changes, (text = JSON.stringify(changes)));
  return text;
}

/** Answers by change list and query key; the oldest change list goes when one more than the limit arrives. */
export class QueryCache<T> {
  private readonly generations = new Map<string, Map<string, T>>();

  constructor(private readonly limit = GENERATIONS) {}

  get(changes: object, key: string): T | undefined {
    return this.generations.get(generationOf(changes))?.get(key);
  }

  set(changes: object, key: string, value: T): void {
    const generation = generationOf(changes);
    let answers = this.generations.get(generation);
    if (!answers) {
      this.generations.set(generation, (answers = new Map()));
      while (this.generations.size > this.limit) this.generations.delete(this.generations.keys().next().value!);
    }
    answers.set(key, value);
  }

  /** The change lists held, oldest first. */
  get size(): number {
    return this.generations.size;
  }
}

export interface FileFactsCaches {
  media: QueryCache<FileMedia[]>;
  missing: QueryCache<ReadonlySet<string>>;
  turnFiles: QueryCache<TurnFile[]>;
}

export function newFileFactsCaches(): FileFactsCaches {
  return { media: new QueryCache(), missing: new QueryCache(), turnFiles: new QueryCache() };
}

/** The caches every reply and the changes view share; the workspace provides one set for the page. */
export const FileFactsCachesValue = createContext<FileFactsCaches | null>(null);

function useCaches(): FileFactsCaches {
  const given = useContext(FileFactsCachesValue);
  const [own] = useState(newFileFactsCaches);
  return given ?? own;
}

const queryKey = (...parts: readonly string[]) => parts.join("\0");

interface Shown<T> {
  deps: string;
  subject: string;
  value: T;
}

/**
 * One cached query. Without a fetch the answer is null. An answer stored for the current change list is
 * used at once; otherwise the fetch runs when the dependencies change, and its answer is stored and shown
 * if this component still shows the same query. Failures leave the answer unknown. While a fetch runs, the
 * previous answer stays when it belongs to the same subject, so a row does not flicker; another subject
 * shows nothing rather than a stale answer.
 */
export function useCachedQuery<T>(
  fetch: (() => Promise<T>) | null,
  cache: QueryCache<T>,
  key: string,
  changes: object | null,
  subject: string,
): T | null {
  // Without a fetch nothing is asked, and the change list's text is not worked out.
  const deps = fetch && changes ? `${key}\u0001${generationOf(changes)}` : `${key}\u0001`;
  const stored = fetch && changes ? cache.get(changes, key) : undefined;
  const [fetched, setFetched] = useState<Shown<T> | null>(null);
  const last = useRef<Shown<T> | null>(null);
  const fetchNow = useRef(fetch);
  fetchNow.current = fetch;
  const wanted = useRef(deps);
  wanted.current = deps;
  const needed = fetch !== null && stored === undefined;

  useEffect(() => {
    const run = fetchNow.current;
    if (!needed || !run) return;
    let live = true;
    run().then(
      (value) => {
        if (changes) cache.set(changes, key, value);
        if (live && wanted.current === deps) setFetched({ deps, subject, value });
      },
      () => {},
    );
    return () => {
      live = false;
    };
    // The dependencies are the key and the change list, both in `deps`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [deps, needed]);

  if (!fetch) return null;
  const current = stored !== undefined ? { deps, subject, value: stored } : fetched?.deps === deps ? fetched : null;
  if (current) {
    last.current = current;
    return current.value;
  }
  return last.current?.subject === subject ? last.current.value : null;
}

export interface ChangeLike {
  path: string;
  status: string;
  additions?: number;
  deletions?: number;
}

export interface ReplyFileFacts {
  media: FileMedia[] | null;
  turnFiles: TurnFile[] | null;
  missing: ReadonlySet<string>;
  /** Whether the answers that tell a deleted file (missing, and the turn's files when asked) are in. */
  settled: boolean;
}

export const noneMissing: ReadonlySet<string> = new Set();

/** The missing-files query: of `paths`, those not among the changes that no longer exist; null until answered. */
export function useMissingFiles(subject: string, projectId: string | null, paths: readonly string[], changes: readonly ChangeLike[] | null): ReadonlySet<string> | null {
  const caches = useCaches();
  const changed = new Set((changes ?? []).map((change) => change.path));
  const unchanged = paths.filter((path) => !changed.has(path));
  const fetch = projectId && unchanged.length ? () => commands.missingFiles(projectId, unchanged).then((list) => new Set(list) as ReadonlySet<string>) : null;
  const answer = useCachedQuery(fetch, caches.missing, queryKey(projectId ?? "", ...unchanged), changes, subject);
  return fetch ? answer : noneMissing;
}

/** The three facts about one reply's files. */
export function useReplyFileFacts(
  messageId: string,
  projectId: string | null,
  turn: TurnTrees | null,
  files: readonly string[],
  changes: readonly ChangeLike[] | null,
): ReplyFileFacts {
  const caches = useCaches();
  const paths = files as string[];
  const media = useCachedQuery(
    projectId && paths.length ? () => commands.fileMedia(projectId, paths) : null,
    caches.media,
    queryKey(projectId ?? "", ...paths),
    changes,
    messageId,
  );
  const missing = useMissingFiles(messageId, projectId, paths, changes);
  const trees = turn && turn.before && turn.after ? turn : null;
  const askTurnFiles = projectId && trees && paths.length ? () => commands.turnFiles(projectId, trees, paths) : null;
  const turnFiles = useCachedQuery(
    askTurnFiles,
    caches.turnFiles,
    queryKey(projectId ?? "", trees?.before ?? "", trees?.after ?? "", ...paths),
    changes,
    `${messageId}\0${trees?.before ?? ""}\0${trees?.after ?? ""}`,
  );
  const settled = missing !== null && (askTurnFiles === null || turnFiles !== null);
  return { media, turnFiles, missing: missing ?? noneMissing, settled };
}
