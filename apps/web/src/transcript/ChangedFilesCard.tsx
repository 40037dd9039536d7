// The card under a reply that changed files in its project: how many, with their line counts, a row per
// file that opens it in the file panel, and the way into the changes view.

import type { TurnTrees } from "../ipc/types";
import { TIcon } from "../artifacts/icons";
import { changedFilesCard } from "./changedFiles";
import type { ChangeLike, ReplyFileFacts } from "./fileFacts";

function Counts({ additions, deletions }: { additions: number; deletions: number }) {
  return (
    <span className="flex shrink-0 gap-1.5 tabular-nums">
      <span className="text-success">+{additions}</span>
      <span className="text-danger">−{deletions}</span>
    </span>
  );
}

export function ChangedFilesCard({
  turn,
  paths,
  changes,
  facts,
  onOpen,
  onShowChanges,
}: {
  turn: TurnTrees | null;
  paths: readonly string[];
  changes: readonly ChangeLike[];
  facts: ReplyFileFacts;
  onOpen: (path: string) => void;
  onShowChanges: () => void;
}) {
  const card = changedFilesCard(turn, paths, changes, facts);
  return (
    <section aria-label="Changed files" className="rounded-[var(--radius)] border border-border text-[length:var(--fs-sm)]" data-testid="changed-files">
      <div className="flex items-center gap-2 px-3 py-1.5">
        <TIcon name="diff" size={14} />
        <span className="font-medium">
          {card.count} {card.count === 1 ? "file" : "files"} changed
        </span>
        {(card.additions !== 0 || card.deletions !== 0) && <Counts additions={card.additions} deletions={card.deletions} />}
        <span className="flex-1" />
        <button type="button" className="btn btn-ghost" onClick={onShowChanges}>
          Show changes
        </button>
      </div>
      <ul className="border-t border-border py-1">
        {card.rows.map((row) => (
          <li key={row.path}>
            <button type="button" title={row.path} className="flex h-7 w-full items-center gap-2 px-3 text-left hover:bg-hover" onClick={() => onOpen(row.path)}>
              <span className={`truncate ${row.deleted ? "text-fg-subtle line-through" : ""}`} data-deleted={row.deleted || undefined}>
                {row.name}
              </span>
              {row.dir && <span className="min-w-0 truncate text-fg-subtle">{row.dir}</span>}
              <span className="flex-1" />
              {row.note && <span className="shrink-0 text-[length:var(--fs-xs)] text-fg-muted">{row.note}</span>}
              {row.counts && <Counts {...row.counts} />}
            </button>
          </li>
        ))}
        {card.more > 0 && (
          <li>
            <button type="button" className="flex h-7 w-full items-center px-3 text-left text-fg-muted hover:bg-hover" onClick={onShowChanges}>
              {card.more} more
            </button>
          </li>
        )}
      </ul>
    </section>
  );
}
