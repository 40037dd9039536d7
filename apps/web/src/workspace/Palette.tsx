// The command palette: a search box over the window that finds actions, chats, tasks and projects by name
// and runs the chosen one. The workspace controller opens and closes it and supplies the items; this is
// the dialog: the query, the keyboard and pointer selection and the scrolling. Only the rows near the view
// are drawn, so ten thousand threads cost what a hundred do; the selected row is always drawn, so that the
// field can announce it.

import { useId, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { Icon } from "./icons";
import { Overlay } from "./Layout";
import {
  clampSelection,
  filterPalette,
  groupOfRow,
  HEADING_HEIGHT,
  layoutPalette,
  moveSelection,
  ROW_HEIGHT,
  rowTop,
  scrollForSelection,
  visibleLines,
  type PaletteItem,
  type PaletteLine,
} from "./palette";

export interface PaletteProps {
  items: readonly PaletteItem[];
  onClose: () => void;
}

/** A height used before the list was laid out (a test document has none). */
const fallbackHeight = 400;

export function Palette({ items, onClose }: PaletteProps) {
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const [view, setView] = useState({ top: 0, height: fallbackHeight });
  const scrollRequested = useRef(false);
  const lastPointer = useRef<{ x: number; y: number } | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const ids = useId();

  const result = useMemo(() => filterPalette(items, query), [items, query]);
  const layout = useMemo(() => layoutPalette(result), [result]);
  const current = clampSelection(selected, result.rows.length);

  // Where the focus was before: put back when the palette goes, unless what ran moved it on.
  useLayoutEffect(() => {
    const before = document.activeElement;
    field.current?.focus();
    // After the commit that removes the palette, when whatever ran has had its say.
    return () =>
      queueMicrotask(() => {
        const now = document.activeElement;
        if ((now === null || now === document.body || !now.isConnected) && before instanceof HTMLElement && before.isConnected) before.focus();
      });
  }, []);

  useLayoutEffect(() => {
    const element = list.current;
    if (!element) return;
    const measure = () => setView({ top: element.scrollTop, height: element.clientHeight || fallbackHeight });
    measure();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(element);
    return () => observer?.disconnect();
  }, []);

  // A requested scroll is done once the new selection or query is laid out.
  useLayoutEffect(() => {
    if (!scrollRequested.current) return;
    scrollRequested.current = false;
    const element = list.current;
    if (!element) return;
    const height = element.clientHeight || fallbackHeight;
    const to = scrollForSelection(result, layout, current, element.scrollTop, height);
    if (to === null) return;
    element.scrollTop = to;
    setView({ top: to, height });
  }, [result, layout, current]);

  const run = (item: PaletteItem | undefined) => {
    if (!item) return;
    onClose();
    item.run();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      scrollRequested.current = true;
      setSelected(moveSelection(current, event.key, result.rows.length));
    } else if (event.key === "Tab") {
      // The field is the dialog's one control: the focus stays in it. (The window behind is not made
      // inert, which would restyle the whole workspace on every opening.)
      event.preventDefault();
    } else if (event.key === "Enter") {
      event.preventDefault();
      if (!event.nativeEvent.isComposing) run(result.rows[current]);
    }
  };

  const pointAt = (row: number, event: React.MouseEvent) => {
    // A list scrolling under a still pointer moves nothing: only a pointer that moved picks a row.
    const last = lastPointer.current;
    if (last && last.x === event.screenX && last.y === event.screenY) return;
    lastPointer.current = { x: event.screenX, y: event.screenY };
    scrollRequested.current = false;
    setSelected(row);
  };

  const lines = visibleLines(result, layout, view.top, view.height);
  if (result.rows.length > 0 && !lines.some((line) => line.kind === "row" && line.row === current)) {
    lines.push({ kind: "row", group: groupOfRow(result, current), row: current, top: rowTop(result, layout, current) });
  }
  // Lines grouped under their group's element, so that each row is announced within its group.
  const byGroup = new Map<number, PaletteLine[]>();
  for (const line of lines) {
    let held = byGroup.get(line.group);
    if (!held) byGroup.set(line.group, (held = []));
    held.push(line);
  }
  const optionId = (row: number) => `${ids}-row-${row}`;
  const listId = `${ids}-list`;

  return (
    <Overlay onDismiss={onClose}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label="Command palette"
        className="absolute top-[15vh] left-1/2 flex max-h-[60vh] w-[min(600px,calc(100vw-32px))] -translate-x-1/2 flex-col overflow-hidden rounded-[var(--radius-lg)] border border-border bg-elevated text-fg shadow-[var(--shadow-popup)]"
        data-testid="palette"
      >
        <div className="flex h-14 shrink-0 items-center gap-3 border-b border-border px-4">
          <span className="text-fg-muted">
            <Icon name="search" size={18} />
          </span>
          <input
            ref={field}
            type="text"
            role="combobox"
            aria-expanded="true"
            aria-controls={listId}
            aria-autocomplete="list"
            aria-activedescendant={result.rows.length ? optionId(current) : undefined}
            aria-label="Search actions, tasks and projects"
            placeholder="Search actions, tasks and projects…"
            spellCheck={false}
            autoComplete="off"
            className="min-w-0 flex-1 bg-transparent text-[length:var(--fs-lg)] outline-none placeholder:text-fg-subtle"
            value={query}
            onChange={(event) => {
              setQuery(event.target.value);
              setSelected(0);
              scrollRequested.current = true;
            }}
            onKeyDown={onKeyDown}
          />
        </div>
        <div
          ref={list}
          id={listId}
          role="listbox"
          aria-label="Results"
          className="relative min-h-0 flex-1 overflow-y-auto"
          onScroll={(event) => setView({ top: event.currentTarget.scrollTop, height: event.currentTarget.clientHeight || fallbackHeight })}
        >
          {result.rows.length === 0 ? (
            <div className="flex h-16 items-center justify-center text-sm text-fg-muted">No matches</div>
          ) : (
            <div className="relative" style={{ height: layout.height }}>
              {[...byGroup].map(([group, groupLines]) => {
                const name = result.groups[group].name;
                return (
                  <div key={`${group}:${name}`} role="group" aria-label={name}>
                    {groupLines.map((line) =>
                      line.kind === "heading" ? (
                        <div
                          key="heading"
                          role="presentation"
                          className="absolute right-0 left-0 flex items-end px-4 pb-1 text-[11px] font-medium tracking-[0.08em] text-fg-subtle uppercase"
                          style={{ top: line.top, height: HEADING_HEIGHT }}
                        >
                          {name}
                        </div>
                      ) : (
                        <PaletteRow
                          key={result.rows[line.row].id}
                          id={optionId(line.row)}
                          item={result.rows[line.row]}
                          top={line.top}
                          selected={line.row === current}
                          onPoint={(event) => pointAt(line.row, event)}
                          onRun={() => run(result.rows[line.row])}
                        />
                      ),
                    )}
                  </div>
                );
              })}
            </div>
          )}
        </div>
        <div className="flex h-9 shrink-0 items-center gap-4 border-t border-border px-4 text-xs text-fg-subtle">
          <span>↑↓ navigate</span>
          <span>↵ run</span>
          <span>esc close</span>
        </div>
      </div>
    </Overlay>
  );
}

function PaletteRow({
  id,
  item,
  top,
  selected,
  onPoint,
  onRun,
}: {
  id: string;
  item: PaletteItem;
  top: number;
  selected: boolean;
  onPoint: (event: React.MouseEvent) => void;
  onRun: () => void;
}) {
  return (
    <div
      id={id}
      role="option"
      aria-selected={selected}
      aria-label={item.label}
      className={`absolute right-2 left-2 flex cursor-default items-center gap-3 rounded-[var(--radius)] px-2 text-sm ${selected ? "bg-selected text-fg" : ""}`}
      style={{ top, height: ROW_HEIGHT }}
      onMouseMove={onPoint}
      onMouseDown={(event) => event.preventDefault()}
      onClick={onRun}
    >
      <span className="min-w-0 flex-1 truncate">{item.label}</span>
      {item.hint && <span className="max-w-[220px] shrink-0 truncate font-mono text-xs text-fg-muted">{item.hint}</span>}
    </div>
  );
}
