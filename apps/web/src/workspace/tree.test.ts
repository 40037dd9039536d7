import { describe, expect, it } from "vitest";
import type { Folder, Project, Thread } from "../ipc/types";
import { message, thread, toolCall } from "../test/records";
import { exportFileName, exportMarkdown } from "./exportChat";
import { panelHeight } from "./panes";
import { sameSidebarList } from "./sidebarList";
import { buildRowModel, keyMove, nameSuffixes, nextThread, publishedRows, rangeBetween, type TreeInput } from "./tree";

const project = (id: string, name = id, path = `/src/${id}`): Project => ({ id, name, path });

// Two projects: p1 with a pinned task, a folder of two tasks and a loose task; p2 with one task. A favorite
// and a chat sit above them.
const folders: Folder[] = [{ id: "f", projectId: "p1", name: "Docs" }];
const input: TreeInput = {
  projects: [project("p1"), project("p2")],
  folders,
  threads: [
    thread("fav", { projectId: "p1", favorite: true }),
    thread("chat"),
    thread("pin", { projectId: "p1", pinned: true }),
    thread("d1", { projectId: "p1", folderId: "f" }),
    thread("d2", { projectId: "p1", folderId: "f" }),
    thread("loose", { projectId: "p1" }),
    thread("other", { projectId: "p2" }),
  ],
  leaving: new Set(),
  collapsed: new Set(),
};
const model = buildRowModel(input);
const keys = (rows: { key: string }[] | { kind: string; id: string }[]) =>
  rows.map((row) => ("key" in row ? row.key : `${row.kind}:${row.id}`));

describe("the row order", () => {
  it("lists each project's pinned tasks, folders with their tasks, then loose tasks; favorites stay out", () => {
    expect(keys(model)).toEqual([
      "project:p1",
      "thread:pin",
      "folder:f",
      "thread:d1",
      "thread:d2",
      "thread:loose",
      "project:p2",
      "thread:other",
    ]);
    const collapsed = buildRowModel({ ...input, collapsed: new Set(["p2", "folder:f"]), leaving: new Set(["loose"]) });
    expect(keys(collapsed)).toEqual(["project:p1", "thread:pin", "folder:f", "project:p2"]);
    expect(keys(publishedRows(input, model)).slice(0, 3)).toEqual(["thread:fav", "thread:chat", "project:p1"]);
  });

  it("picks ranges across projects, never from favorites or chats", () => {
    expect(keys(rangeBetween(model, "thread:d2", "thread:other")!)).toEqual(["thread:d2", "thread:loose", "project:p2", "thread:other"]);
    expect(keys(rangeBetween(model, "thread:other", "folder:f")!)).toEqual(["folder:f", "thread:d1", "thread:d2", "thread:loose", "project:p2", "thread:other"]);
    expect(rangeBetween(model, "thread:chat", "thread:other")).toBeNull();
  });

  it.each([
    ["down from nothing goes to the first row", null, "ArrowDown", { kind: "move", key: "project:p1" }],
    ["down stops at the end", "thread:other", "ArrowDown", { kind: "move", key: "thread:other" }],
    ["up stops at the top", "project:p1", "ArrowUp", { kind: "move", key: "project:p1" }],
    ["End goes to the last row", "project:p1", "End", { kind: "move", key: "thread:other" }],
    ["left on a task in a folder goes to the folder", "thread:d1", "ArrowLeft", { kind: "move", key: "folder:f" }],
    ["left on an expanded folder collapses it", "folder:f", "ArrowLeft", { kind: "collapse", key: "folder:f" }],
    ["right on an expanded project moves into it", "project:p1", "ArrowRight", { kind: "move", key: "thread:pin" }],
    ["right on a task does nothing", "thread:pin", "ArrowRight", { kind: "none" }],
    ["Enter on a folder toggles it", "folder:f", "Enter", { kind: "toggle", key: "folder:f" }],
    ["Enter on a task opens it", "thread:loose", "Enter", { kind: "open", key: "thread:loose" }],
  ])("%s", (_, current, key, expected) => {
    const step = keyMove(model, current, key, new Set());
    const shown = "to" in step ? { kind: step.kind, key: step.to.key } : step;
    expect(shown).toEqual(expected);
  });

  it("right on a collapsed project expands it; left on a collapsed one goes nowhere", () => {
    const collapsed = new Set(["p2"]);
    const rows = buildRowModel({ ...input, collapsed });
    expect(keyMove(rows, "project:p2", "ArrowRight", collapsed)).toEqual({ kind: "expand", key: "p2" });
    expect(keyMove(rows, "project:p2", "ArrowLeft", collapsed)).toEqual({ kind: "none" });
  });

  it.each([
    ["the next one below", "d1", ["d1"], "d2"],
    ["past the others going too", "d1", ["d1", "d2", "loose"], "other"],
    ["the one above when it was the last", "other", ["other"], "loose"],
    ["none when everything goes", "chat", ["fav", "chat", "pin", "d1", "d2", "loose", "other"], null],
  ])("after archiving the open thread opens %s", (_, open, going, next) => {
    expect(nextThread(publishedRows(input, model), open, new Set(going))).toBe(next);
  });
});

it.each([
  [["/home/a/work/api", "/home/a/play/api"], ["work", "play"]],
  [["/x/api", "/y/z/api"], ["x", "z"]],
  [["/a/same/api", "/b/same/api"], ["a/same", "b/same"]],
  [["/one/api", "/one/api"], ["one", "one"]],
])("projects named api at %j show %j", (paths, suffixes) => {
  const projects = paths.map((path, index) => project(`p${index}`, "api", path));
  const found = nameSuffixes([...projects, project("solo", "web")]);
  expect(projects.map((held) => found.get(held.id))).toEqual(suffixes);
  expect(found.has("solo")).toBe(false);
});

describe("chat export", () => {
  it.each([
    ["Fix: build / CI!", "fix-build-ci.md"],
    ["?!…", "chat.md"],
    ["élan vital", "lan-vital.md"],
  ])("offers %s as %s", (title, name) => {
    expect(exportFileName(title)).toBe(name);
  });

  it("writes the title, headings, texts, joined tool lines and error quotes", () => {
    const tools = [
      toolCall("t1", { name: "Read", summary: "src/a.ts" }),
      toolCall("t2"),
      toolCall("t3", { name: "Edit", summary: "src/b.ts" }),
    ];
    const chat = thread("t", {
      title: "fix the build",
      agent: "codex",
      messages: [
        message("u", { role: "user", text: "  Please fix it  " }),
        message("a", {
          text: "ignored when parts exist",
          tools,
          parts: [
            { type: "text", text: "Looking." },
            { type: "tool", id: "t1" },
            { type: "tool", id: "t2" },
            { type: "thinking", text: "hidden", startedAt: 1, endedAt: 2 },
            { type: "text", text: "Then:" },
            { type: "tool", id: "t3" },
            { type: "tool", id: "gone" },
            { type: "plan", text: "  " },
          ],
          error: "Rate limited\nTry later ",
        }),
        message("empty", { role: "assistant", text: "  " }),
      ],
    });
    expect(exportMarkdown(chat)).toBe(
      [
        "# Fix the build",
        "## You",
        "Please fix it",
        "## Codex",
        "Looking.",
        "- `Read` src/a.ts\n- `Bash`",
        "Then:",
        "- `Edit` src/b.ts",
        "> Rate limited\n> Try later",
      ].join("\n\n") + "\n",
    );
  });
});

it.each([
  [900, 500, 400],
  [900, 2000, 900],
  [50, 800, 120],
])("a stored panel height of %d in a %d px column lays out at %d", (stored, column, shown) => {
  expect(panelHeight(stored, column)).toBe(shown);
});

describe("sameSidebarList", () => {
  const base = [thread("a", { title: "One", messages: [message("m1", { status: "complete", text: "Hi" })] }), thread("b", { title: "Two" })];
  const withA = (change: Partial<Thread>) => [{ ...base[0], ...change }, base[1]];
  it.each([
    ["the same list", base, true],
    ["new records with equal fields", base.map((held) => ({ ...held })), true],
    ["streamed text in the last message", withA({ messages: [{ ...base[0].messages[0], text: "Hi there" }] }), true],
    ["a new title", withA({ title: "Renamed" }), false],
    ["a thread moved to a folder", withA({ folderId: "f" }), false],
    ["a reply that started streaming", withA({ messages: [{ ...base[0].messages[0], status: "streaming" }] }), false],
    ["one thread fewer", base.slice(1), false],
    ["the order swapped", [base[1], base[0]], false],
  ])("%s: %s", (_, next, same) => {
    expect(sameSidebarList(base, next as Thread[])).toBe(same);
  });
});
