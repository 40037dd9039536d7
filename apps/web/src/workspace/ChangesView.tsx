// The sidebar's Changes view: the project's uncommitted changes grouped by folder with their line counts,
// the files of a reply first when the person came from one, and staging or discarding them. The rows are
// drawn only near the view, so a working tree of thousands of changes opens as fast as one of dozens.

import { useMemo, useRef, useState } from "react";
import type { FileChange } from "../ipc/types";
import { errorText } from "../shared/format";
import { useRowWindow } from "../shared/windowing";
import { noneMissing, useMissingFiles } from "../transcript/fileFacts";
import { countsWidth, focusRows, groupChanges, rejectChanges, splitPath, stageChanges, type ChangeGroup, type FocusRow } from "./changes";
import { Icon } from "./icons";

/** The reply whose files are listed first. */
export interface ChangeFocus {
  messageId: string;
  paths: readonly string[];
}

export interface ChangesViewProps {
  projectId: string | null;
  changes: readonly FileChange[];
  focus: ChangeFocus | null;
  /** The open thread may change files without asking: no control here stages or discards. */
  fullAccess: boolean;
  onRefreshChanges: () => Promise<void>;
  onOpenChange: (path: string) => void;
  onClearChangeFocus: () => void;
}

const ROW = 30;
const small = "shrink-0 rounded-[4px] px-1 py-0.5 text-xs font-normal text-fg-muted hover:bg-hover hover:text-fg";

type Entry =
  | { kind: "focusHeader" }
  | { kind: "focus"; row: FocusRow }
  | { kind: "group"; group: ChangeGroup }
  | { kind: "change"; change: FileChange };

function CountColumns({ change, width }: { change: FileChange; width: number }) {
  return (
    <span className="flex shrink-0 gap-1 text-xs tabular-nums">
      <span className="text-right text-success" style={{ width: `${width}ch` }}>
        +{change.additions}
      </span>
      <span className="text-right text-danger" style={{ width: `${width}ch` }}>
        −{change.deletions}
      </span>
    </span>
  );
}

function ChangeRow({ change, width, showDir, onOpen }: { change: FileChange; width: number; showDir: boolean; onOpen: (path: string) => void }) {
  const { dir, name } = splitPath(change.path);
  const deleted = change.status === "deleted";
  return (
    <button
      type="button"
      title={change.path}
      className="flex h-[30px] w-full items-center gap-2 px-3 text-left hover:bg-hover focus-visible:bg-hover"
      data-change-path={change.path}
      onClick={() => onOpen(change.path)}
    >
      <span className={`min-w-0 truncate ${deleted ? "text-fg-subtle line-through" : ""}`}>{name}</span>
      {showDir && dir && <span className="min-w-0 truncate text-xs text-fg-subtle">{dir}</span>}
      <span className="flex-1" />
      <CountColumns change={change} width={width} />
      <span className="text-fg-subtle" aria-label="Changed" role="img">
        <Icon name="changes" size={12} />
      </span>
    </button>
  );
}

export function ChangesView({ projectId, changes, focus, fullAccess, onRefreshChanges, onOpenChange, onClearChangeFocus }: ChangesViewProps) {
  const [error, setError] = useState<string | null>(null);
  const missing = useMissingFiles(focus?.messageId ?? "", focus ? projectId : null, focus?.paths ?? [], changes) ?? noneMissing;
  const width = useMemo(() => countsWidth(changes), [changes]);
  const rows = useMemo(() => (focus ? focusRows(focus.paths, changes, missing) : []), [focus, changes, missing]);
  const focusedChanges = useMemo(() => rows.flatMap((row) => (row.change ? [row.change] : [])), [rows]);
  const entries = useMemo<Entry[]>(() => {
    const list: Entry[] = [];
    if (focus) {
      list.push({ kind: "focusHeader" });
      for (const row of rows) list.push({ kind: "focus", row });
    }
    for (const group of groupChanges(changes, new Set(focusedChanges.map((change) => change.path)))) {
      list.push({ kind: "group", group });
      for (const change of group.changes) list.push({ kind: "change", change });
    }
    return list;
  }, [focus, rows, changes, focusedChanges]);
  const listRef = useRef<HTMLDivElement>(null);
  const range = useRowWindow(listRef, entries.length, ROW);

  const run = async (action: () => Promise<unknown>) => {
    setError(null);
    try {
      await action();
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  const stage = (list: readonly FileChange[]) => void run(() => stageChanges(projectId, list.map((change) => change.path), onRefreshChanges));
  const reject = (list: readonly FileChange[]) => void run(() => rejectChanges(projectId, list.map((change) => change.path), onRefreshChanges));
  const offerActions = !fullAccess && projectId !== null;

  const draw = (entry: Entry, index: number) => {
    switch (entry.kind) {
      case "focusHeader":
        return (
          <div key="focus" className="flex h-[30px] items-center gap-1.5 px-3 text-xs font-medium text-fg-muted">
            <Icon name="stack" size={12} />
            <span role="heading" aria-level={3} className="shrink-0 whitespace-nowrap">
              From this reply
            </span>
            {offerActions && focusedChanges.length > 0 && (
              <>
                <button type="button" className={`ml-1 ${small}`} onClick={() => stage(focusedChanges)}>
                  Stage
                </button>
                <button type="button" className={small} onClick={() => reject(focusedChanges)}>
                  Reject
                </button>
              </>
            )}
            <span className="flex-1" />
            <button type="button" className={small} title="Show all of the project's changes" onClick={onClearChangeFocus}>
              Project
            </button>
          </div>
        );
      case "focus": {
        const { row } = entry;
        if (row.change) return <ChangeRow key={`focus:${row.path}`} change={row.change} width={width} showDir onOpen={onOpenChange} />;
        const { dir, name } = splitPath(row.path);
        return (
          <button
            key={`focus:${row.path}`}
            type="button"
            title={row.path}
            className="flex h-[30px] w-full items-center gap-2 px-3 text-left text-fg-muted hover:bg-hover focus-visible:bg-hover"
            data-change-path={row.path}
            onClick={() => onOpenChange(row.path)}
          >
            <span className={`min-w-0 truncate ${row.missing ? "line-through" : ""}`}>{name}</span>
            {dir && <span className="min-w-0 truncate text-xs text-fg-subtle">{dir}</span>}
            <span className="flex-1" />
            <span className="shrink-0 text-xs">{row.missing ? "Deleted" : "No changes"}</span>
          </button>
        );
      }
      case "group":
        return (
          <div key={`group:${entry.group.dir}`} className="flex h-[30px] items-center gap-1.5 px-3 text-xs text-fg-muted" role="heading" aria-level={3}>
            <Icon name="folder" size={12} />
            <span className="truncate">{entry.group.label}</span>
          </div>
        );
      case "change":
        return <ChangeRow key={`change:${entry.change.path}:${index}`} change={entry.change} width={width} showDir={false} onOpen={onOpenChange} />;
    }
  };

  return (
    <section aria-label="Changes" className="flex min-h-0 flex-1 flex-col" data-testid="changes-view">
      <div className="flex h-8 shrink-0 items-center px-3">
        <h2 className="flex-1 text-xs font-semibold tracking-wide text-fg-muted uppercase">Changes</h2>
        <button type="button" className={small} onClick={() => void run(onRefreshChanges)}>
          Refresh
        </button>
      </div>
      {changes.length > 0 && offerActions && (
        <div className="flex shrink-0 justify-end gap-1 px-3 pb-1">
          <button type="button" className={small} onClick={() => stage(changes)}>
            Stage all
          </button>
          <button type="button" className={small} onClick={() => reject(changes)}>
            Reject all
          </button>
        </div>
      )}
      {changes.length === 0 && <p className="px-3 py-2 text-xs text-fg-muted">No changes</p>}
      <div className="min-h-0 flex-1 overflow-auto">
        <div ref={listRef} style={{ height: entries.length * ROW, position: "relative" }} role="list" aria-label="Changed files">
          <div style={{ position: "absolute", top: range.first * ROW, left: 0, right: 0 }}>
            {entries.slice(range.first, range.last).map((entry, at) => (
              <div role="listitem" key={entryKey(entry)}>
                {draw(entry, range.first + at)}
              </div>
            ))}
          </div>
        </div>
      </div>
      {error !== null && (
        <p role="alert" className="shrink-0 px-3 py-2 text-xs break-words text-danger">
          {error}
        </p>
      )}
    </section>
  );
}

function entryKey(entry: Entry): string {
  switch (entry.kind) {
    case "focusHeader":
      return "focus";
    case "focus":
      return `focus:${entry.row.path}`;
    case "group":
      return `group:${entry.group.dir}`;
    case "change":
      return `change:${entry.change.path}`;
  }
}
