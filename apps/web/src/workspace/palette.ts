// What the command palette lists for a query and where its rows sit: filtering, grouping in order of each
// group's first match, the selection kept on a row, and the scroll position that shows the selected row.
// Pure functions over plain values; the dialog (Palette.tsx) draws their results.

export interface PaletteItem {
  /** Unique among the items. */
  id: string;
  /** The heading the item is listed under. */
  group: string;
  /** Tells apart groups of the same heading (two projects of one name); the heading when absent. */
  groupKey?: string;
  label: string;
  /** A short text at the right: a key label or a path. */
  hint?: string | null;
  run: () => void;
}

export interface PaletteGroup {
  name: string;
  /** The matching items of the group, in the order they were given. */
  items: PaletteItem[];
  /** The number of the group's first row among all rows. */
  first: number;
}

export interface PaletteResult {
  groups: PaletteGroup[];
  /** All rows, numbered through the groups in order. */
  rows: PaletteItem[];
}

/** Lower-cased labels, worked out once per item list rather than once per keystroke. */
const lowered = new WeakMap<PaletteItem, string>();
function lowerLabel(item: PaletteItem): string {
  let label = lowered.get(item);
  if (label === undefined) {
    label = item.label.toLowerCase();
    lowered.set(item, label);
  }
  return label;
}

/** The items whose label contains the trimmed query, whatever the case, grouped by their first match. */
export function filterPalette(items: readonly PaletteItem[], query: string): PaletteResult {
  const needle = query.trim().toLowerCase();
  const byKey = new Map<string, PaletteItem[]>();
  for (const item of items) {
    if (needle !== "" && !lowerLabel(item).includes(needle)) continue;
    const key = item.groupKey ?? item.group;
    let list = byKey.get(key);
    if (!list) byKey.set(key, (list = []));
    list.push(item);
  }
  const groups: PaletteGroup[] = [];
  const rows: PaletteItem[] = [];
  for (const list of byKey.values()) {
    groups.push({ name: list[0].group, items: list, first: rows.length });
    for (const item of list) rows.push(item);
  }
  return { groups, rows };
}

/** The selection kept on a row: 0 when there are none. */
export function clampSelection(selected: number, count: number): number {
  return count === 0 ? 0 : Math.min(Math.max(selected, 0), count - 1);
}

/** Down and up arrows: one row on, stopping at the ends. */
export function moveSelection(selected: number, key: "ArrowDown" | "ArrowUp", count: number): number {
  return clampSelection(key === "ArrowDown" ? selected + 1 : selected - 1, count);
}

export const ROW_HEIGHT = 36;
export const HEADING_HEIGHT = 28;
/** Space kept above and below a row brought into view. */
export const SCROLL_MARGIN = 8;
/** Padding at the top and bottom of the list. */
export const LIST_PADDING = 4;

/** One drawn line of the list: a group's heading or a row. */
export type PaletteLine =
  | { kind: "heading"; group: number; top: number }
  | { kind: "row"; group: number; row: number; top: number };

export interface PaletteLayout {
  lines: PaletteLine[];
  /** The top of each row, by row number. */
  rowTops: number[];
  /** The top of each group's heading, by group number. */
  headingTops: number[];
  height: number;
}

/** Where every heading and row sits in the scrolled list. */
export function layoutPalette(result: PaletteResult): PaletteLayout {
  const lines: PaletteLine[] = [];
  const rowTops: number[] = [];
  const headingTops: number[] = [];
  let top = LIST_PADDING;
  result.groups.forEach((group, index) => {
    headingTops.push(top);
    lines.push({ kind: "heading", group: index, top });
    top += HEADING_HEIGHT;
    for (let at = 0; at < group.items.length; at++) {
      rowTops.push(top);
      lines.push({ kind: "row", group: index, row: group.first + at, top });
      top += ROW_HEIGHT;
    }
  });
  return { lines, rowTops, headingTops, height: top + LIST_PADDING };
}

/** The first line that reaches below `y`. */
function firstLineBelow(lines: readonly PaletteLine[], y: number): number {
  let low = 0;
  let high = lines.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    const line = lines[middle];
    const bottom = line.top + (line.kind === "heading" ? HEADING_HEIGHT : ROW_HEIGHT);
    if (bottom <= y) low = middle + 1;
    else high = middle;
  }
  return low;
}

/** The lines a view from `top`, `height` high, shows, with `overscan` pixels more on each side. */
export function visibleLines(layout: PaletteLayout, top: number, height: number, overscan = ROW_HEIGHT * 4): PaletteLine[] {
  const from = firstLineBelow(layout.lines, top - overscan);
  const shown: PaletteLine[] = [];
  for (let at = from; at < layout.lines.length && layout.lines[at].top < top + height + overscan; at++) shown.push(layout.lines[at]);
  return shown;
}

/**
 * The scroll position that shows the selected row, or null when it shows already. The first row scrolls
 * the list to its top; another row is kept a margin inside the view, and the first row of a group takes
 * its group's heading along.
 */
export function scrollForSelection(result: PaletteResult, layout: PaletteLayout, selected: number, scrollTop: number, viewHeight: number): number | null {
  if (result.rows.length === 0) return null;
  if (selected === 0) return scrollTop === 0 ? null : 0;
  const rowTop = layout.rowTops[selected];
  if (rowTop === undefined) return null;
  const group = result.groups.findIndex((entry) => entry.first === selected);
  const top = (group >= 0 ? layout.headingTops[group] : rowTop) - SCROLL_MARGIN;
  const bottom = rowTop + ROW_HEIGHT + SCROLL_MARGIN;
  if (top < scrollTop) return Math.max(0, top);
  if (bottom > scrollTop + viewHeight) return bottom - viewHeight;
  return null;
}
