import { beforeEach, describe, expect, it, vi } from "vitest";
import type { Settings } from "../ipc/types";
import { defaultSettings } from "../shared/settings";
import { fakeShell } from "../test/fakeShell";
import { addProjects, collapsedStore, pickAndAddProject, pickAndRelocateProject } from "./collapsed";
import { pickedRows } from "./picked";

const shell = fakeShell();
beforeEach(() => {
  shell.reset();
  collapsedStore.replace([]);
});

it("tells a picked row only when its own membership changes", () => {
  pickedRows.set([{ kind: "thread", id: "a" }]);
  const heard = { a: 0, b: 0, whole: 0 };
  const stops = [
    pickedRows.subscribeKey("thread:a", () => heard.a++),
    pickedRows.subscribeKey("thread:b", () => heard.b++),
    pickedRows.subscribe(() => heard.whole++),
  ];
  pickedRows.set([{ kind: "thread", id: "a" }]);
  expect(heard).toEqual({ a: 0, b: 0, whole: 0 });
  pickedRows.set([{ kind: "thread", id: "a" }, { kind: "thread", id: "b" }]);
  expect(heard).toEqual({ a: 0, b: 1, whole: 1 });
  pickedRows.clear();
  expect(heard).toEqual({ a: 1, b: 2, whole: 2 });
  stops.forEach((stop) => stop());
});

describe("collapsed sections and projects", () => {
  const known = [{ id: "p1", name: "app", path: "/src/app" }];
  let settings: Settings;
  const update = async (change: (current: Settings) => Settings) => {
    settings = change(settings);
  };
  beforeEach(() => {
    settings = { ...defaultSettings, projects: known };
  });

  it("starts new projects collapsed, returns the ones already there, and refreshes the list", async () => {
    collapsedStore.replace(["folder:f"]);
    shell.handle(({ cmd, args }) => {
      if (cmd === "add_project") return args.path === "/src/app" ? known[0] : { id: "p2", name: "web", path: String(args.path) };
      if (cmd === "get_settings") return { ...defaultSettings, projects: [...known, { id: "p2", name: "web", path: "/src/web" }], activeProjectId: "p2" };
      return null;
    });
    expect(await addProjects(["/src/app", "/src/web"], known, update)).toEqual(["p1"]);
    expect([...collapsedStore.ids]).toEqual(["folder:f", "p2"]);
    expect(shell.callsOf("set_collapsed")).toEqual([{ ids: ["folder:f", "p2"] }]);
    expect(settings).toMatchObject({ activeProjectId: "p2", projects: [{ id: "p1" }, { id: "p2" }] });
  });

  it("does nothing when the folder dialog is cancelled", async () => {
    shell.handle(({ cmd }) => (cmd === "plugin:dialog|open" ? null : "unexpected"));
    expect(await pickAndAddProject(known, update)).toEqual([]);
    await pickAndRelocateProject("p1", update);
    expect(shell.calls.map((call) => call.cmd)).toEqual(["plugin:dialog|open", "plugin:dialog|open"]);
  });

  it("counts an unreadable list as loaded and empty", async () => {
    shell.handle(({ cmd }) => {
      if (cmd === "get_collapsed") throw "The store is not open";
      return null;
    });
    const heard = vi.fn();
    const stop = collapsedStore.subscribe(heard);
    await collapsedStore.load();
    expect(collapsedStore.loaded).toBe(true);
    expect([...collapsedStore.ids]).toEqual([]);
    expect(heard).toHaveBeenCalled();
    stop();
  });
});
