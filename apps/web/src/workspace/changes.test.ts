import { beforeEach, describe, expect, it } from "vitest";
import type { FileChange } from "../ipc/types";
import { fakeShell } from "../test/fakeShell";
import { countsWidth, focusRows, groupChanges, rejectChanges, rejectQuestion, stageChanges } from "./changes";

const shell = fakeShell();
beforeEach(() => shell.reset());

const change = (path: string, fields: Partial<FileChange> = {}): FileChange => ({ path, status: "modified", additions: 1, deletions: 0, staged: false, ...fields });

describe("grouping", () => {
  it("groups by folder in the host's collation, the project root first and named", () => {
    const changes = ["src/b.ts", "README.md", "Zeta/x", "alpha/y", "src/a.ts", "ä/z", "a b/c d.txt"].map((path) => change(path));
    const groups = groupChanges(changes, new Set(), new Intl.Collator("en"));
    expect(groups.map((group) => [group.label, group.changes.map((held) => held.path)])).toEqual([
      ["Project root", ["README.md"]],
      ["ä", ["ä/z"]],
      ["a b", ["a b/c d.txt"]],
      ["alpha", ["alpha/y"]],
      ["src", ["src/b.ts", "src/a.ts"]],
      ["Zeta", ["Zeta/x"]],
    ]);
  });

  it("leaves out the reply's paths and drops a folder left empty", () => {
    const groups = groupChanges([change("lib/a"), change("b")], new Set(["lib/a"]));
    expect(groups.map((group) => group.dir)).toEqual([""]);
  });

  it.each([
    { counts: [], width: 2 },
    { counts: [[0, 0]], width: 2 },
    { counts: [[9, 3]], width: 2 },
    { counts: [[12, 345]], width: 4 },
    { counts: [[1_234, 2], [5, 6]], width: 5 },
  ])("count columns for $counts are $width characters wide", ({ counts, width }) => {
    expect(countsWidth(counts.map(([additions, deletions], at) => change(`f${at}`, { additions, deletions })))).toBe(width);
  });

  it("lists the reply's paths in its order, changed, unchanged or gone", () => {
    const rows = focusRows(["b", "gone", "same", "a"], [change("a"), change("b")], new Set(["gone"]));
    expect(rows.map((row) => [row.path, row.change?.path ?? null, row.missing])).toEqual([
      ["b", "b", false],
      ["gone", null, true],
      ["same", null, false],
      ["a", "a", false],
    ]);
  });
});

describe("stage and reject", () => {
  it.each([
    [1, "Discard changes to 1 file?"],
    [3, "Discard changes to 3 files?"],
  ])("asks about %i file(s)", async (count, question) => {
    expect(rejectQuestion(count)).toBe(question);
    shell.handle(({ cmd }) => (cmd === "plugin:dialog|message" ? true : null));
    const paths = ["a", "b", "c"].slice(0, count);
    await rejectChanges("p1", paths, async () => {});
    expect(shell.callsOf("plugin:dialog|message")).toEqual([expect.objectContaining({ message: question, title: "Reject", kind: "warning", buttons: "okCancel" })]);
    expect(shell.callsOf("revert_file")).toEqual(paths.map((path) => ({ projectId: "p1", path })));
  });

  it("calls nothing and refreshes nothing when the question is cancelled", async () => {
    shell.handle(() => false);
    let refreshed = 0;
    expect(await rejectChanges("p1", ["a"], async () => void refreshed++)).toBe(false);
    expect(shell.calls.map((call) => call.cmd)).toEqual(["plugin:dialog|message"]);
    expect(refreshed).toBe(0);
  });

  it("asks nothing without a project or for no files", async () => {
    expect(await rejectChanges(null, ["a"], async () => {})).toBe(false);
    expect(await rejectChanges("p1", [], async () => {})).toBe(false);
    await stageChanges(null, ["a"], async () => {});
    expect(shell.calls).toEqual([]);
  });

  // Files before the failing one were already staged or reverted: the list must not keep showing them.
  it.each([
    ["stage", "accept_file", (refresh: () => Promise<void>) => stageChanges("p1", ["a", "b", "c"], refresh)],
    ["reject", "revert_file", (refresh: () => Promise<void>) => rejectChanges("p1", ["a", "b", "c"], refresh)],
  ] as const)("%s refreshes after a failure part-way and keeps the failure's sentence", async (_name, cmd, act) => {
    shell.handle((call) => {
      if (call.cmd === "plugin:dialog|message") return true;
      if (call.args.path === "b") throw "b: Permission denied";
      return null;
    });
    let refreshed = 0;
    await expect(act(async () => void refreshed++)).rejects.toBe("b: Permission denied");
    expect(shell.callsOf(cmd).map((args) => args.path)).toEqual(["a", "b"]);
    expect(refreshed).toBe(1);
  });
});
