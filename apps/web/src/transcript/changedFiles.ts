// The changed-files card of a reply worked out from its paths and what is known about them: the turn's own
// counts and what became of each file since, or, before the turn is recorded, the working tree's state.

import type { TurnFile, TurnFileState, TurnTrees } from "../ipc/types";
import type { ChangeLike, ReplyFileFacts } from "./fileFacts";

/** Up to this many rows are listed; with more, one fewer and a row with the rest's count. */
export const CARD_ROWS = 6;

const stateNotes: Record<TurnFileState, string | null> = {
  uncommitted: null,
  committed: "Committed",
  reverted: "Reverted",
  deleted: "Deleted",
  unchanged: "No changes",
};

export interface CardRow {
  path: string;
  name: string;
  /** The folder part, "" at the project root. */
  dir: string;
  note: string | null;
  deleted: boolean;
  /** The turn's own line counts, or null when none are shown. */
  counts: { additions: number; deletions: number } | null;
}

export interface CardModel {
  count: number;
  additions: number;
  deletions: number;
  rows: CardRow[];
  /** Paths beyond the listed rows. */
  more: number;
}

export function changedFilesCard(turn: TurnTrees | null, paths: readonly string[], changes: readonly ChangeLike[], facts: Pick<ReplyFileFacts, "turnFiles" | "missing">): CardModel {
  const byPath = new Map(changes.map((change) => [change.path, change]));
  const turnFiles = facts.turnFiles ? new Map<string, TurnFile>(facts.turnFiles.map((file) => [file.path, file])) : null;
  let additions = 0;
  let deletions = 0;
  for (const path of paths) {
    const counted = turnFiles ? turnFiles.get(path) : byPath.get(path);
    additions += counted?.additions ?? 0;
    deletions += counted?.deletions ?? 0;
  }
  const listed = paths.length > CARD_ROWS ? paths.slice(0, CARD_ROWS - 1) : paths;
  const rows = listed.map((path): CardRow => {
    const at = path.lastIndexOf("/");
    const place = { path, name: path.slice(at + 1), dir: at < 0 ? "" : path.slice(0, at) };
    if (turn) {
      const file = turnFiles?.get(path);
      const counts = file && (file.additions || file.deletions) ? { additions: file.additions, deletions: file.deletions } : null;
      return { ...place, note: file ? stateNotes[file.state] : null, deleted: file?.state === "deleted", counts };
    }
    const change = byPath.get(path);
    const deleted = facts.missing.has(path) || change?.status === "deleted";
    return { ...place, note: deleted ? "Deleted" : change ? null : "No changes", deleted, counts: null };
  });
  return { count: paths.length, additions, deletions, rows, more: paths.length - listed.length };
}
