// Reads a list the engine writes as one table (its base/table.h) back into the records it stands for,
// exactly as their own written form gives them: the same keys in the same order, a left-out key left out,
// and no object or array shared between two records.

import type { RecordTable } from "./wire";

type Layout = Omit<RecordTable<unknown>, "rows" | "row">;

// How a column's value is found. The reading runs once per cell of a list of ten thousand records, on a
// page that has only just started, before the script engine has compiled much of it: there a plan of
// plain arrays walked by one loop with a switch costs a good third less than a function per column.
const SAME = 0; // one value in every record, used as it is
const SAME_COPIED = 1; // one object or array in every record, copied per record
const SHARED = 2; // the cell is an index into the column's list of values
const NESTED = 3; // the cell is the rows of a table of its own
const CELL = 4; // the cell is the value

interface Plan {
  keys: string[];
  kinds: number[];
  /** The value of a SAME column, the value list of a SHARED one, the plan of a NESTED one. */
  values: unknown[];
  /** Whether a null value leaves the key out of the record. */
  skipped: boolean[];
}

function fresh(value: unknown): unknown {
  if (value === null || typeof value !== "object") return value;
  if (Array.isArray(value) && value.length === 0) return [];
  return structuredClone(value);
}

function planOf(layout: Layout): Plan {
  const skipped = new Set(layout.skipped);
  const plan: Plan = { keys: [], kinds: [], values: [], skipped: [] };
  for (const key of layout.columns) {
    let kind = CELL;
    let value: unknown = null;
    if (Object.hasOwn(layout.same, key)) {
      value = layout.same[key];
      kind = value !== null && typeof value === "object" ? SAME_COPIED : SAME;
    } else if (Object.hasOwn(layout.shared, key)) {
      kind = SHARED;
      value = layout.shared[key];
    } else if (Object.hasOwn(layout.nested, key)) {
      kind = NESTED;
      value = planOf(layout.nested[key]);
    }
    plan.keys.push(key);
    plan.kinds.push(kind);
    plan.values.push(value);
    plan.skipped.push(skipped.has(key));
  }
  return plan;
}

function readRows(plan: Plan, rows: readonly unknown[][]): Record<string, unknown>[] {
  const { keys, kinds, values, skipped } = plan;
  const columns = keys.length;
  const records: Record<string, unknown>[] = new Array(rows.length);
  for (let at = 0; at < rows.length; at++) {
    const row = rows[at];
    const record: Record<string, unknown> = {};
    let cell = 0;
    for (let column = 0; column < columns; column++) {
      let value: unknown;
      switch (kinds[column]) {
        case SAME:
          value = values[column];
          break;
        case SAME_COPIED:
          value = fresh(values[column]);
          break;
        case SHARED:
          value = fresh((values[column] as unknown[])[row[cell++] as number]);
          break;
        case NESTED: {
          const inner = row[cell++];
          value = Array.isArray(inner) ? readRows(values[column] as Plan, inner as unknown[][]) : inner;
          break;
        }
        default:
          value = row[cell++];
      }
      if (value === null && skipped[column]) continue;
      record[keys[column]] = value;
    }
    records[at] = record;
  }
  return records;
}

/** The records a table answer stands for, in its order. */
export function readTable<Row>(table: RecordTable<Row>): Row[] {
  return readRows(planOf(table), table.rows ?? []) as Row[];
}
