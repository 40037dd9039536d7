// Reads a list the engine writes as one table (its base/table.h) back into the records it stands for,
// exactly as their own written form gives them: the same keys in the same order, a left-out key left out,
// and no object or array shared between two records.
//
// A big workspace's thread list is read once, at start, while the page's script is still cold: the
// reader runs mostly before the script engine has compiled it, so what counts is the work per cell. Each
// record starts as a copy of one template that holds every key in order with the values common to all
// rows, and a row then only sets its own cells. The template comes out of the JSON reader, which gives an
// object of a fixed shape (one built a key at a time under computed names may be kept as a slow
// dictionary); it is copied with `Object.assign`, which costs WebKit's cold script less than a spread.

import type { RecordTable } from "./wire";

type Layout = Omit<RecordTable<unknown>, "rows" | "row">;
type Cells = unknown[];

const PLAIN = 0;
const SHARED = 1;
const NESTED = 2;

function isObject(value: unknown): value is object {
  return value !== null && typeof value === "object";
}

function fresh(value: unknown): unknown {
  if (!isObject(value)) return value;
  if (Array.isArray(value) && value.length === 0) return [];
  return structuredClone(value);
}

function rowReader(layout: Layout): (row: Cells) => Record<string, unknown> {
  const skipped = new Set(layout.skipped);
  // Every key in column order: a common value, or a place its cell fills.
  const shape: Record<string, unknown> = {};
  // The row's cells, in order: their keys, how each is read, and what reading it needs.
  const keys: string[] = [];
  const kinds: number[] = [];
  const extras: unknown[] = [];
  const leftOutWhenNull: boolean[] = [];
  // Common values that are objects or arrays: each record gets its own copy.
  const copied: string[] = [];
  for (const key of layout.columns) {
    if (Object.hasOwn(layout.same, key)) {
      const value = layout.same[key];
      shape[key] = value;
      if (isObject(value)) copied.push(key);
      continue;
    }
    shape[key] = null;
    keys.push(key);
    leftOutWhenNull.push(skipped.has(key));
    if (Object.hasOwn(layout.shared, key)) {
      kinds.push(SHARED);
      extras.push(layout.shared[key]);
    } else if (Object.hasOwn(layout.nested, key)) {
      kinds.push(NESTED);
      extras.push(rowReader(layout.nested[key]));
    } else {
      kinds.push(PLAIN);
      extras.push(null);
    }
  }
  const template = JSON.parse(JSON.stringify(shape)) as Record<string, unknown>;
  const cells = keys.length;
  const copies = copied.length;
  const mayLeaveOut = leftOutWhenNull.includes(true);
  return (row) => {
    const record = Object.assign({}, template);
    let leftOut = false;
    for (let at = 0; at < cells; at++) {
      let value = row[at];
      const kind = kinds[at];
      if (kind === SHARED) {
        value = (extras[at] as unknown[])[value as number];
        if (isObject(value)) value = fresh(value);
      } else if (kind === NESTED && Array.isArray(value)) {
        const item = extras[at] as (row: Cells) => Record<string, unknown>;
        const list = new Array<unknown>(value.length);
        for (let index = 0; index < value.length; index++) list[index] = item(value[index] as Cells);
        value = list;
      }
      if (value === null && leftOutWhenNull[at]) leftOut = true;
      record[keys[at]] = value;
    }
    for (let at = 0; at < copies; at++) record[copied[at]] = fresh(template[copied[at]]);
    // Rare: a key that some records leave out, left out by this one.
    if (mayLeaveOut && leftOut)
      for (let at = 0; at < cells; at++) if (leftOutWhenNull[at] && record[keys[at]] === null) delete record[keys[at]];
    return record;
  };
}

/** The records a table answer stands for, in its order. */
export function readTable<Row>(table: RecordTable<Row>): Row[] {
  const read = rowReader(table);
  const rows = table.rows ?? [];
  const records = new Array<Row>(rows.length);
  for (let at = 0; at < rows.length; at++) records[at] = read(rows[at]) as Row;
  return records;
}
