// Reads a list the engine writes as one table (its base/table.h) back into the records it stands for,
// exactly as their own written form gives them: the same keys in the same order, a left-out key left out,
// and no object or array shared between two records.

import type { RecordTable } from "./wire";

type Layout = Omit<RecordTable<unknown>, "rows" | "row">;
type Read = (cell: unknown) => unknown;

interface Column {
  key: string;
  /** A value in every record (copied per record when it is an object or array). */
  same?: unknown;
  /** How a row's cell becomes the value; absent for the columns in "same". */
  read?: Read;
  skipped: boolean;
}

function fresh(value: unknown): unknown {
  if (value === null || typeof value !== "object") return value;
  if (Array.isArray(value) && value.length === 0) return [];
  return structuredClone(value);
}

function rowReader(layout: Layout): (row: unknown[]) => Record<string, unknown> {
  const skipped = new Set(layout.skipped);
  const columns: Column[] = layout.columns.map((key) => {
    const column: Column = { key, skipped: skipped.has(key) };
    if (Object.hasOwn(layout.same, key)) {
      column.same = layout.same[key];
    } else if (Object.hasOwn(layout.shared, key)) {
      const values = layout.shared[key];
      column.read = (cell) => fresh(values[cell as number]);
    } else if (Object.hasOwn(layout.nested, key)) {
      const item = rowReader(layout.nested[key]);
      column.read = (cell) => (Array.isArray(cell) ? cell.map((inner) => item(inner as unknown[])) : cell);
    } else {
      column.read = (cell) => cell;
    }
    return column;
  });
  return (row) => {
    const record: Record<string, unknown> = {};
    let at = 0;
    for (const column of columns) {
      if (!column.read) {
        record[column.key] = fresh(column.same);
        continue;
      }
      const value = column.read(row[at++]);
      if (value === null && column.skipped) continue;
      record[column.key] = value;
    }
    return record;
  };
}

/** The records a table answer stands for, in its order. */
export function readTable<Row>(table: RecordTable<Row>): Row[] {
  const read = rowReader(table);
  return (table.rows ?? []).map((row) => read(row) as Row);
}
