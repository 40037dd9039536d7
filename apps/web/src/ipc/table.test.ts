import { describe, expect, it } from "vitest";
import { asTable } from "../../e2e/fake/wire";
import { readTable } from "./table";
import type { RecordTable } from "./wire";

// Written as the engine writes the list of two threads: a key with one value comes once ("agent", and the
// empty "tools" of every message), a few repeated values come once with indexes ("projectId"), a key the
// record leaves out is a null cell ("checks", "flag"), and the messages are a table of their own.
const table: RecordTable<unknown> = {
  columns: ["id", "projectId", "agent", "tags", "messages", "flag"],
  same: { agent: "claude", tags: [] },
  shared: { projectId: ["p1", null] },
  skipped: ["flag"],
  nested: {
    messages: {
      columns: ["id", "tools", "checks", "goal"],
      same: { tools: [] },
      shared: {},
      skipped: ["checks"],
      nested: {},
    },
  },
  rows: [
    ["a", 0, [["m1", null, { done: true }], ["m2", { passed: 1 }, null]], true],
    ["b", 1, [], null],
    ["c", 0, [["m3", null, null]], null],
  ],
};

const records = [
  {
    id: "a",
    projectId: "p1",
    agent: "claude",
    tags: [],
    messages: [
      { id: "m1", tools: [], goal: { done: true } },
      { id: "m2", tools: [], checks: { passed: 1 }, goal: null },
    ],
    flag: true,
  },
  { id: "b", projectId: null, agent: "claude", tags: [], messages: [] },
  { id: "c", projectId: "p1", agent: "claude", tags: [], messages: [{ id: "m3", tools: [], goal: null }] },
];

describe("tables", () => {
  it("reads back the records with their keys in order and left-out keys left out", () => {
    const read = readTable(table) as Record<string, unknown>[];
    expect(read).toStrictEqual(records);
    expect(read.map((record) => Object.keys(record))).toEqual(records.map((record) => Object.keys(record)));
    expect("checks" in (read[0].messages as object[])[0]).toBe(false);
  });

  it("gives every record its own copy of a shared value", () => {
    const read = readTable(table) as { tags: string[]; messages: { tools: unknown[]; goal: unknown }[] }[];
    read[0].tags.push("x");
    read[0].messages[0].tools.push("t");
    expect(read[1].tags).toEqual([]);
    expect(read[2].messages[0].tools).toEqual([]);
    const shared = readTable({ ...table, shared: { projectId: [{ k: 1 }, null] } }) as { projectId: { k: number } }[];
    expect(shared[0].projectId).not.toBe(shared[2].projectId);
    const same = readTable({ ...table, same: { ...table.same, tags: [{ k: 1 }] } }) as { tags: { k: number }[] }[];
    same[0].tags[0].k = 2;
    expect(same.map((record) => record.tags)).toEqual([[{ k: 2 }], [{ k: 1 }], [{ k: 1 }]]);
  });

  it("reads the test fakes' tables as the records they were made of", () => {
    expect(readTable(asTable(records))).toStrictEqual(records);
    expect(readTable(asTable([]))).toEqual([]);
  });
});
