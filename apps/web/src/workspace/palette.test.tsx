import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { Project, Thread } from "../ipc/types";
import { newMessage, newThread } from "../../e2e/fake/engine";
import { Palette } from "./Palette";
import { clampSelection, filterPalette, layoutPalette, scrollForSelection, type PaletteItem } from "./palette";
import { paletteEntries, type PaletteActions } from "./paletteEntries";

const item = (group: string, label: string, run = () => {}): PaletteItem => ({ id: `${group}/${label}`, group, label, run });

describe("filtering and grouping", () => {
  const items = [
    item("Actions", "New chat"),
    item("app", "Fix the build"),
    item("Actions", "Open settings"),
    item("Chats", "Build notes"),
    item("app", "Write the readme"),
    item("Projects", "app"),
  ];
  it.each([
    ["", [["Actions", ["New chat", "Open settings"]], ["app", ["Fix the build", "Write the readme"]], ["Chats", ["Build notes"]], ["Projects", ["app"]]]],
    // Groups come in the order of their first match, whatever order the query leaves them in.
    ["  BUILD ", [["app", ["Fix the build"]], ["Chats", ["Build notes"]]]],
    ["e", [["Actions", ["New chat", "Open settings"]], ["app", ["Fix the build", "Write the readme"]], ["Chats", ["Build notes"]]]],
    ["zzz", []],
  ])("query %j", (query, expected) => {
    const result = filterPalette(items, query);
    expect(result.groups.map((group) => [group.name, group.items.map((entry) => entry.label)])).toEqual(expected);
    expect(result.rows.map((entry) => entry.label)).toEqual(expected.flatMap(([, labels]) => labels));
  });

  it("keeps apart two groups of one heading", () => {
    const result = filterPalette([{ ...item("api", "One"), groupKey: "p1" }, { ...item("api", "Two"), groupKey: "p2" }], "");
    expect(result.groups.map((group) => [group.name, group.first])).toEqual([["api", 0], ["api", 1]]);
  });

  it.each([
    [5, 3, 2],
    [-1, 3, 0],
    [4, 0, 0],
  ])("clamps selection %i among %i rows to %i", (selected, count, expected) => expect(clampSelection(selected, count)).toBe(expected));
});

describe("scrolling to the selection", () => {
  // 4 headings of 28 px and rows of 36 px, 4 px of padding at the top.
  const result = filterPalette([item("A", "a1"), item("A", "a2"), item("B", "b1"), item("B", "b2"), item("B", "b3"), item("C", "c1")], "");
  const layout = layoutPalette(result);
  it.each([
    ["the first row goes to the top", 0, 200, 100, 0],
    ["a row in view stays", 1, 0, 200, null],
    ["a row below comes up to the bottom with the margin", 4, 0, 150, 4 + 28 + 72 + 28 + 108 + 8 - 150],
    ["a row above comes down to the top with the margin", 3, 250, 100, 4 + 28 + 72 + 28 + 36 - 8],
    ["the first row of a group brings its heading", 2, 250, 100, 4 + 28 + 72 - 8],
    ["the first row of the last group scrolled up to", 5, 400, 100, 4 + 28 + 72 + 28 + 108 - 8],
  ])("%s", (_, selected, scrollTop, height, expected) => {
    expect(scrollForSelection(result, layout, selected, scrollTop, height)).toBe(expected);
  });
});

describe("entries for the workspace", () => {
  const app: Project = { id: "p1", name: "app", path: "/src/app" };
  const actions: PaletteActions = {
    newTask: vi.fn(),
    chatBackground: vi.fn(),
    toggleTheme: vi.fn(),
    openSettings: vi.fn(),
    openFolder: vi.fn(),
    openThread: vi.fn(),
    selectProject: vi.fn(),
    runChecks: vi.fn(),
  };
  const keys: Record<string, string> = { "chat.new": "Ctrl N", "settings.open": "Ctrl ," };
  const entries = (currentProject: Project | null, open: Thread | null, threads: Thread[] = []) =>
    paletteEntries({ projects: [app], currentProject, open, threads, keyLabel: (command) => keys[command] ?? null }, actions).map((entry) => [entry.group, entry.label, entry.hint ?? null]);
  const task = newThread("t1", { title: "fix the build", projectId: "p1" });

  it.each<[string, Project | null, Thread | null, (string | null)[][]]>([
    [
      "no project: the new chat carries the key",
      null,
      null,
      [
        ["Actions", "New chat", "Ctrl N"],
        ["Actions", "Toggle theme", null],
        ["Actions", "Open settings", "Ctrl ,"],
        ["Actions", "Open folder…", null],
      ],
    ],
    [
      "a project and an open task",
      app,
      task,
      [
        ["Actions", "New chat", null],
        ["Actions", "New task in app", "Ctrl N"],
        ["Actions", "Change this chat's background", null],
        ["Actions", "Toggle theme", null],
        ["Actions", "Open settings", "Ctrl ,"],
        ["Actions", "Open folder…", null],
      ],
    ],
    ["a subagent thread has no background entry", app, { ...task, parent: { threadId: "t0" } as Thread["parent"] }, [["Actions", "New chat", null], ["Actions", "New task in app", "Ctrl N"], ["Actions", "Toggle theme", null], ["Actions", "Open settings", "Ctrl ,"], ["Actions", "Open folder…", null]]],
  ])("%s", (_, current, open, actionsShown) => {
    const shown = entries(current, open);
    expect(shown.filter(([group]) => group === "Actions")).toEqual(actionsShown);
    expect(shown.at(-1)).toEqual(["Projects", "app", "/src/app"]);
  });

  describe("running the open task's checks", () => {
    const reply = (id: string, status: "complete" | "streaming" = "complete") => newMessage(id, { role: "assistant", status });
    const withMessages = (thread: Thread, ...messages: Thread["messages"]) => ({ ...thread, messages });
    it.each<[string, Project | null, Thread, string | null]>([
      ["the last finished reply, after the new task", app, withMessages(task, newMessage("u1"), reply("a1"), newMessage("u2"), reply("a2")), "a2"],
      ["a reply still streaming is passed over", app, withMessages(task, reply("a1"), newMessage("u2"), reply("a2", "streaming")), "a1"],
      ["no reply yet", app, withMessages(task, newMessage("u1")), null],
      ["no current project", null, withMessages(task, reply("a1")), null],
      ["a chat without project has no checks", app, withMessages(newThread("c1"), reply("a1")), null],
    ])("%s", (_, current, open, target) => {
      const items = paletteEntries({ projects: [app], currentProject: current, open, threads: [], keyLabel: () => null }, actions);
      const entry = items.find((candidate) => candidate.label === "Run checks for the open task");
      if (target === null) {
        expect(entry).toBeUndefined();
        return;
      }
      expect(items.slice(0, 4).map((candidate) => candidate.label)).toEqual(["New chat", "New task in app", "Run checks for the open task", "Change this chat's background"]);
      entry!.run();
      expect(actions.runChecks).toHaveBeenLastCalledWith(open.id, target);
    });
  });

  it("lists chats and tasks under their project, capitalised, leaving out tasks of projects gone", () => {
    const threads = [task, newThread("c1", { title: "quick question" }), newThread("o1", { title: "orphan", projectId: "gone" })];
    expect(entries(null, null, threads).filter(([group]) => group !== "Actions")).toEqual([
      ["app", "Fix the build", null],
      ["Chats", "Quick question", null],
      ["Projects", "app", "/src/app"],
    ]);
  });
});

describe("the dialog", () => {
  function setup(count = 30) {
    const ran: string[] = [];
    const items = Array.from({ length: count }, (_, at) => item(at < 3 ? "Actions" : "Tasks", `Row ${at}`, () => ran.push(`Row ${at}`)));
    const onClose = vi.fn();
    render(<Palette items={items} onClose={onClose} />);
    const list = screen.getByRole("listbox", { name: "Results" });
    // The test document lays nothing out: the list is given a height.
    Object.defineProperty(list, "clientHeight", { configurable: true, value: 200 });
    const field = screen.getByRole("combobox", { name: "Search actions, tasks and projects" });
    const selected = () => screen.getAllByRole("option").find((option) => option.getAttribute("aria-selected") === "true")?.getAttribute("aria-label");
    return { ran, onClose, list, field, selected };
  }

  it("runs the selected row with Enter after closing, and announces it", () => {
    const { ran, onClose, field, selected } = setup();
    expect(document.activeElement).toBe(field);
    fireEvent.keyDown(field, { key: "ArrowDown" });
    fireEvent.keyDown(field, { key: "ArrowDown" });
    expect(selected()).toBe("Row 2");
    expect(document.getElementById(field.getAttribute("aria-activedescendant")!)?.getAttribute("aria-label")).toBe("Row 2");
    fireEvent.keyDown(field, { key: "Enter" });
    expect(onClose).toHaveBeenCalledOnce();
    expect(ran).toEqual(["Row 2"]);
  });

  it("shows No matches, and Enter then runs nothing", () => {
    const { ran, onClose, field } = setup();
    fireEvent.change(field, { target: { value: "nothing like it" } });
    expect(screen.getByText("No matches")).toBeTruthy();
    fireEvent.keyDown(field, { key: "Enter" });
    expect(onClose).not.toHaveBeenCalled();
    expect(ran).toEqual([]);
  });

  it("typing after moving down selects the first row and scrolls to the top", () => {
    const { list, field, selected } = setup();
    for (let at = 0; at < 12; at++) fireEvent.keyDown(field, { key: "ArrowDown" });
    expect(selected()).toBe("Row 12");
    expect(list.scrollTop).toBeGreaterThan(0);
    fireEvent.change(field, { target: { value: "row" } });
    expect(selected()).toBe("Row 0");
    expect(list.scrollTop).toBe(0);
  });

  it("keeps the selection under a still pointer while the list scrolls, and follows a pointer that moves", () => {
    const { list, field, selected } = setup();
    fireEvent.keyDown(field, { key: "ArrowDown" });
    const rowOf = (label: string) => screen.getByRole("option", { name: label });
    fireEvent.mouseMove(rowOf("Row 4"), { screenX: 100, screenY: 300 });
    expect(selected()).toBe("Row 4");
    // The wheel scrolls the list: another row comes under the pointer, which has not moved.
    act(() => {
      list.scrollTop = 72;
      fireEvent.scroll(list);
    });
    fireEvent.mouseMove(rowOf("Row 6"), { screenX: 100, screenY: 300 });
    expect(selected()).toBe("Row 4");
    fireEvent.mouseMove(rowOf("Row 6"), { screenX: 100, screenY: 301 });
    expect(selected()).toBe("Row 6");
  });

  it("draws only the rows near the view, and the selected row wherever the list is scrolled", () => {
    const { list, field } = setup(2000);
    expect(screen.getAllByRole("option").length).toBeLessThan(30);
    for (let at = 0; at < 10; at++) fireEvent.keyDown(field, { key: "ArrowDown" });
    act(() => {
      list.scrollTop = 30_000;
      fireEvent.scroll(list);
    });
    expect(screen.getAllByRole("option").length).toBeLessThan(30);
    expect(document.getElementById(field.getAttribute("aria-activedescendant")!)?.getAttribute("aria-label")).toBe("Row 10");
  });
});
