// The pictures and other files that are not text which a reply produced: a thumbnail, the name, its
// extension and size, a row that opens the file in the file panel and a button that opens it in its own
// application.

import { useState } from "react";
import { TIcon } from "../artifacts/icons";
import { byteSize } from "../shared/format";
import { usePreviewSource, forgetPreview } from "../shared/preview";
import type { ChangeLike, ReplyFileFacts } from "./fileFacts";
import { openInItsApp, replyFilesList, type ReplyFileRow } from "./replyFiles";

// A picture's thumbnail is asked for only once the answers that could mark it deleted are in, so a
// file the reply deleted is never opened for preview.
function Thumbnail({ row, settled }: { row: ReplyFileRow; settled: boolean }) {
  const [failed, setFailed] = useState(false);
  const source = usePreviewSource(row.image && settled && !row.deleted && !failed ? row.absolute : null);
  if (!source) return <TIcon name={row.image ? "image" : "file"} size={16} className="text-fg-muted" />;
  return (
    <img
      src={source}
      alt=""
      className="size-6 rounded-sm object-cover"
      onError={() => {
        forgetPreview(row.absolute);
        setFailed(true);
      }}
    />
  );
}

export function ReplyFilesList({
  projectId,
  changes,
  facts,
  onOpen,
  onShowChanges,
}: {
  projectId: string | null;
  changes: readonly ChangeLike[];
  facts: ReplyFileFacts;
  onOpen: (path: string) => void;
  onShowChanges: () => void;
}) {
  const list = replyFilesList(projectId, changes, facts);
  if (!list || projectId === null) return null;
  return (
    <section aria-label="Files from this reply" className="rounded-[var(--radius)] border border-border text-[length:var(--fs-sm)]" data-testid="reply-files">
      <div className="px-3 py-1.5 font-medium">Files from this reply</div>
      <ul className="grid grid-cols-[24px_minmax(0,1fr)_auto_auto_auto] items-center gap-x-2 border-t border-border px-3 py-1">
        {list.rows.map((row) => (
          <li key={row.path} className="col-span-5 grid grid-cols-subgrid items-center">
            <button
              type="button"
              title={row.path}
              disabled={row.deleted}
              className="col-span-4 grid h-8 grid-cols-subgrid items-center text-left enabled:hover:bg-hover disabled:cursor-default"
              data-deleted={row.deleted || undefined}
              onClick={() => onOpen(row.path)}
            >
              <span className="flex size-6 items-center justify-center">
                <Thumbnail row={row} settled={facts.settled} />
              </span>
              <span className={`truncate ${row.deleted ? "text-fg-subtle line-through" : ""}`}>{row.name}</span>
              <span>{row.extension && <span className="inline-block max-w-[12ch] truncate rounded bg-hover px-1 font-mono text-[length:var(--fs-xs)] text-fg-muted">{row.extension}</span>}</span>
              <span className="text-right text-[length:var(--fs-xs)] text-fg-muted tabular-nums">{row.deleted ? "Deleted" : byteSize(row.size)}</span>
            </button>
            {row.deleted ? (
              <span />
            ) : (
              <button
                type="button"
                title="Open in its app"
                aria-label={`Open ${row.name} in its app`}
                className="btn btn-ghost size-6 justify-center p-0"
                onClick={() => openInItsApp(projectId, row.path)}
              >
                <TIcon name="openOut" size={13} />
              </button>
            )}
          </li>
        ))}
        {list.more > 0 && (
          <li className="col-span-5">
            <button type="button" className="flex h-7 w-full items-center text-left text-fg-muted hover:bg-hover" onClick={onShowChanges}>
              {list.more} more
            </button>
          </li>
        )}
      </ul>
    </section>
  );
}
