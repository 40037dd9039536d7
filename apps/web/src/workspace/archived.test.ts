import { describe, expect, it } from "vitest";
import { newThread } from "../../e2e/fake/engine";
import { allArchived, archivedGroups, collapseAll } from "./archived";

const projects = [
  { id: "p1", name: "app", path: "/src/app" },
  { id: "p2", name: "docs", path: "/src/docs" },
  { id: "p3", name: "empty", path: "/src/empty" },
];
const folders = [
  { id: "f1", projectId: "p1", name: "Bugs" },
  { id: "f2", projectId: "p1", name: "Ideas" },
  { id: "f3", projectId: "p2", name: "Drafts" },
];
const threads = [
  newThread("d1", { projectId: "p2" }),
  newThread("a1", { projectId: "p1", folderId: "f2" }),
  newThread("a2", { projectId: "p1" }),
  // Its folder was removed: it sits at its project's top.
  newThread("a3", { projectId: "p1", folderId: "gone" }),
  newThread("a4", { projectId: "p1", folderId: "f2" }),
  newThread("c1"),
  // Its project is no longer listed: not shown.
  newThread("x1", { projectId: "removed" }),
];

describe("archived groups", () => {
  const groups = archivedGroups(threads, projects, folders);
  const shape = groups.projects.map((entry) => ({
    project: entry.project.id,
    folders: entry.folders.map((held) => [held.folder.id, held.threads.map((thread) => thread.id)]),
    top: entry.top.map((thread) => thread.id),
  }));

  it("lists chats, then projects in settings order with only the folders that hold archived threads", () => {
    expect(groups.chats.map((thread) => thread.id)).toEqual(["c1"]);
    expect(shape).toEqual([
      { project: "p1", folders: [["f2", ["a1", "a4"]]], top: ["a2", "a3"] },
      { project: "p2", folders: [], top: ["d1"] },
    ]);
  });

  it("selects every archived thread shown, in the view's order", () => {
    expect(allArchived(groups).map((thread) => thread.id)).toEqual(["c1", "a1", "a4", "a2", "a3", "d1"]);
  });

  it.each([
    ["nothing collapsed", [], ["chats", "p1", "p2"]],
    // Folders keep their state: an expanded one stays expanded, a collapsed one collapsed.
    ["a folder collapsed", ["folder:f2"], ["chats", "folder:f2", "p1", "p2"]],
  ])("Collapse all with %s", (_, before, after) => {
    expect([...collapseAll(new Set(before), groups)].sort()).toEqual(after.sort());
  });

  it("adds no chats key without archived chats", () => {
    const withoutChats = archivedGroups(threads.filter((thread) => thread.id !== "c1"), projects, folders);
    expect([...collapseAll(new Set(), withoutChats)]).toEqual(["p1", "p2"]);
  });
});
