import { describe, expect, it } from "vitest";
import { colourInWorker, colourRoute, setColourWorker, type ColourAnswer, type ColourRequest, type ColourWorker } from "./colouring";
import { changedRowCount, codeViewWidth, diffViewWidth, drawnWidth, firstTab, lineAt, lineCount, lineStarts, parseDiff, splitLines, widestLine, type DiffRow } from "./text";

const gitHeader = ["diff --git a/q.sql b/q.sql", "index 3b18e51..a9f1c2d 100644", "--- a/q.sql", "+++ b/q.sql"];

describe("parseDiff", () => {
  const cases: { name: string; diff: string[]; rows: DiffRow[] }[] = [
    {
      name: "skips the git header and index lines before the first hunk",
      diff: [...gitHeader, "@@ -1,2 +1,2 @@", " keep", "-old", "+new"],
      rows: [
        { kind: "hunk", text: "@@ -1,2 +1,2 @@" },
        { kind: "context", oldLine: 1, newLine: 1, text: "keep" },
        { kind: "del", oldLine: 2, text: "old" },
        { kind: "add", newLine: 2, text: "new" },
      ],
    },
    {
      name: "skips the no-newline marker",
      diff: ["@@ -1 +1 @@", "-a", "\\ No newline at end of file", "+a", "\\ No newline at end of file"],
      rows: [
        { kind: "hunk", text: "@@ -1 +1 @@" },
        { kind: "del", oldLine: 1, text: "a" },
        { kind: "add", newLine: 1, text: "a" },
      ],
    },
    {
      name: "takes a header with function context after the closing @@",
      diff: ["@@ -10,3 +10,4 @@ fn main() {", " a", "+b", " c", " d"],
      rows: [
        { kind: "hunk", text: "@@ -10,3 +10,4 @@ fn main() {" },
        { kind: "context", oldLine: 10, newLine: 10, text: "a" },
        { kind: "add", newLine: 11, text: "b" },
        { kind: "context", oldLine: 11, newLine: 12, text: "c" },
        { kind: "context", oldLine: 12, newLine: 13, text: "d" },
      ],
    },
    {
      name: "numbers each side from its own start across hunks",
      diff: ["@@ -1,2 +1,1 @@", "-x", " y", "@@ -20,1 +19,2 @@", " z", "+w"],
      rows: [
        { kind: "hunk", text: "@@ -1,2 +1,1 @@" },
        { kind: "del", oldLine: 1, text: "x" },
        { kind: "context", oldLine: 2, newLine: 1, text: "y" },
        { kind: "hunk", text: "@@ -20,1 +19,2 @@" },
        { kind: "context", oldLine: 20, newLine: 19, text: "z" },
        { kind: "add", newLine: 20, text: "w" },
      ],
    },
    {
      name: "reads a removed '-- note' line as a row and a following file's header as none",
      diff: [...gitHeader, "@@ -1,2 +1,1 @@", "--- note", " select 1;", "diff --git a/b b/b", "--- a/b", "+++ b/b", "@@ -0,0 +1 @@", "++x"],
      rows: [
        { kind: "hunk", text: "@@ -1,2 +1,1 @@" },
        { kind: "del", oldLine: 1, text: "-- note" },
        { kind: "context", oldLine: 2, newLine: 1, text: "select 1;" },
        { kind: "hunk", text: "@@ -0,0 +1 @@" },
        { kind: "add", newLine: 1, text: "+x" },
      ],
    },
    { name: "is empty for text without a hunk", diff: ["Binary files a/x.png and b/x.png differ"], rows: [] },
    { name: "rejects a near-header", diff: ["@@ -1,2 +1 @@@", "+a", "@@-1 +1@@", "+b"], rows: [] },
  ];
  it.each(cases)("$name", ({ diff, rows }) => {
    expect(parseDiff(diff.join("\n"))).toEqual(rows);
  });

  it("counts a removed '-- ' line once and the file headers never", () => {
    const text = [...gitHeader, "@@ -1,3 +1,2 @@", "--- drop this comment", "-select 2;", "+select 3;", " end"].join("\n");
    expect(changedRowCount(parseDiff(text))).toBe(3);
  });
});

describe("lineCount", () => {
  it.each([
    ["", 0],
    ["a", 1],
    ["a\n", 1],
    ["a\nb", 2],
    ["a\nb\n", 2],
    ["a\n\n", 2],
    ["\n", 1],
  ])("%j has %i lines", (text, count) => {
    expect(lineCount(text)).toBe(count);
    expect(splitLines(text)).toHaveLength(count);
    // The index of line starts gives the same lines as splitting.
    const starts = lineStarts(text);
    expect(Array.from({ length: starts.length - 1 }, (_, index) => lineAt(text, starts, index))).toEqual(splitLines(text));
  });
});

describe("view widths", () => {
  it("counts a tab as two characters", () => {
    expect(drawnWidth("\t\tab")).toBe(6);
    expect(drawnWidth("")).toBe(0);
  });

  it("makes the code view as wide as its longest drawn line plus the number column", () => {
    // The tabbed line is shorter in characters but wider as drawn.
    const text = "abcdef\n\t\t\tx\n";
    expect(codeViewWidth(widestLine(text, lineStarts(text)))).toBe("max(100%, calc(7ch + 48px))");
    expect(widestLine("", lineStarts(""))).toBe(0);
  });

  it("makes the diff view as wide as its longest text and its longest hunk header", () => {
    const rows = parseDiff(["@@ -1 +1 @@ a long function name", "-\t\tx", "+xyzw"].join("\n"));
    expect(diffViewWidth(rows)).toBe("max(100%, calc(5ch + 116px), calc(32ch + 32px))");
  });
});

describe("firstTab", () => {
  it.each([
    [null, null, "plan"],
    [null, "diff", "plan"],
    ["a.ts", null, "code"],
    ["a.ts", "diff", "diff"],
    ["a.ts", "plan", "plan"],
  ] as const)("path %s asked %s starts on %s", (path, asked, tab) => {
    expect(firstTab(path, asked)).toBe(tab);
  });
});

describe("colouring", () => {
  it.each([
    [0, "typescript", "none"],
    [1000, "typescript", "inline"],
    [1001, "typescript", "worker"],
    [5000, "typescript", "worker"],
    [5001, "typescript", "none"],
    [10, null, "none"],
  ] as const)("%i lines in %s are coloured: %s", (count, grammar, route) => {
    expect(colourRoute(count, grammar)).toBe(route);
  });

  it("leaves waiting files plain when the worker fails, and starts a new worker for the next file", async () => {
    const started: ColourWorker[] = [];
    const posted: ColourRequest[] = [];
    setColourWorker(() => {
      const worker: ColourWorker = { postMessage: (request) => posted.push(request), onmessage: null, onerror: null, terminate: () => {} };
      started.push(worker);
      return worker;
    });
    const first = colourInWorker(["a"], "typescript");
    const second = colourInWorker(["b"], "typescript");
    expect(started).toHaveLength(1);
    started[0].onerror?.(new Event("error"));
    await expect(first).resolves.toBeNull();
    await expect(second).resolves.toBeNull();

    const third = colourInWorker(["c"], "typescript");
    expect(started).toHaveLength(2);
    // The answer comes in parts; the lines are whole once the last one is in.
    const id = posted.at(-1)!.id;
    const answer = (data: ColourAnswer) => started[1].onmessage?.({ data } as MessageEvent<ColourAnswer>);
    answer({ id, at: 0, lines: ["<b>c</b>"], last: false });
    answer({ id, at: 1, lines: ["<i>d</i>"], last: true });
    await expect(third).resolves.toEqual(["<b>c</b>", "<i>d</i>"]);
  });
});
