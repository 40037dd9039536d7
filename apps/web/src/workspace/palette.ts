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

/**
 * Where the groups sit in the scrolled list. Rows are placed by arithmetic from their group's top, so a
 * layout costs one number per group, however many rows match.
 */
export interface PaletteLayout {
  /** The top of each group's heading, by group number. */
  headingTops: number[];
  height: number;
}

export function layoutPalette(result: PaletteResult): PaletteLayout {
  const headingTops: number[] = [];
  let top = LIST_PADDING;
  for (const group of result.groups) {
    headingTops.push(top);
    top += HEADING_HEIGHT + group.items.length * ROW_HEIGHT;
  }
  return { headingTops, height: top + LIST_PADDING };
}

/** The last index whose value is at most `value` in an ascending list (0 when none is). */
function lastAtMost(values: readonly number[], value: number): number {
  let low = 0;
  let high = values.length - 1;
  let found = 0;
  while (low <= high) {
    const middle = (low + high) >> 1;
    if (values[middle] <= value) {
      found = middle;
      low = middle + 1;
    } else high = middle - 1;
  }
  return found;
}

/** The group a row belongs to. */
export function groupOfRow(result: PaletteResult, row: number): number {
  return lastAtMost(
    result.groups.map((group) => group.first),
    row,
  );
}

/** The top of a row in the scrolled list. */
export function rowTop(result: PaletteResult, layout: PaletteLayout, row: number): number {
  const group = groupOfRow(result, row);
  return layout.headingTops[group] + HEADING_HEIGHT + (row - result.groups[group].first) * ROW_HEIGHT;
}

/** The lines a view from `top`, `height` high, shows, with `overscan` pixels more on each side. */
export function visibleLines(result: PaletteResult, layout: PaletteLayout, top: number, height: number, overscan = ROW_HEIGHT * 4): PaletteLine[] {
  const from = top - overscan;
  const to = top + height + overscan;
  const shown: PaletteLine[] = [];
  for (let group = lastAtMost(layout.headingTops, from); group < result.groups.length && layout.headingTops[group] < to; group++) {
    const headingTop = layout.headingTops[group];
    if (headingTop + HEADING_HEIGHT > from) shown.push({ kind: "heading", group, top: headingTop });
    const rowsTop = headingTop + HEADING_HEIGHT;
    const { first, items } = result.groups[group];
    const start = Math.max(0, Math.floor((from - rowsTop) / ROW_HEIGHT));
    const end = Math.min(items.length, Math.ceil((to - rowsTop) / ROW_HEIGHT));
    for (let at = start; at < end; at++) shown.push({ kind: "row", group, row: first + at, top: rowsTop + at * ROW_HEIGHT });
  }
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
  if (selected >= result.rows.length) return null;
  const group = groupOfRow(result, selected);
  const at = rowTop(result, layout, selected);
  const top = (result.groups[group].first === selected ? layout.headingTops[group] : at) - SCROLL_MARGIN;
  const bottom = at + ROW_HEIGHT + SCROLL_MARGIN;
  if (top < scrollTop) return Math.max(0, top);
  if (bottom > scrollTop + viewHeight) return bottom - viewHeight;
  return null;
}
