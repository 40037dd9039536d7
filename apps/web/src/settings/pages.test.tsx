import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { Settings } from "../ipc/types";
import { defaultSettings } from "../shared/settings";
import { fakeShell } from "../test/fakeShell";
import { scanLine } from "./ImportsPage";
import { ProjectsPage } from "./ProjectsPage";

const shell = fakeShell();
beforeEach(() => shell.reset());

describe("projects page", () => {
  const base: Settings = {
    ...defaultSettings,
    onboarded: true,
    projects: [{ id: "p1", name: "app", path: "/home/ann/app" }],
    checks: { afterEveryTask: true, projects: { p1: true } },
  };

  function mount(settings: Settings) {
    const held = { settings };
    const view = render(
      <ProjectsPage
        settings={settings}
        updateSettings={async (change) => {
          held.settings = typeof change === "function" ? change(held.settings) : change;
          view.rerender(<ProjectsPage settings={held.settings} updateSettings={async () => {}} permissionsFocus={null} section="projects" onImported={() => {}} />);
        }}
        permissionsFocus={null}
        section="projects"
        onImported={() => {}}
      />,
    );
    return held;
  }

  it("offers the default back to a project whose own answer equals it, until clicked", () => {
    const held = mount(base);
    const reset = screen.getByRole("button", { name: "Use the default checks setting in app" });
    expect(screen.getByRole("switch", { name: "Run checks after every task in app" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(reset);
    expect(held.settings.checks.projects).toEqual({});
    expect(screen.queryByRole("button", { name: "Use the default checks setting in app" })).toBeNull();
  });

  it("asks before removing a project and removes nothing when the answer is no", async () => {
    shell.handle(({ cmd }) => (cmd === "plugin:dialog|message" ? false : null));
    mount(base);
    fireEvent.click(screen.getByRole("button", { name: "Remove app" }));
    await waitFor(() => expect(shell.callsOf("plugin:dialog|message")).toHaveLength(1));
    expect(shell.callsOf("plugin:dialog|message")[0]).toMatchObject({ message: "Remove app and its tasks?" });
    expect(shell.callsOf("remove_project")).toEqual([]);
  });
});

describe("import scan lines", () => {
  it.each([
    ["scanning", "Looking for saved conversations…"],
    ["failed", "Couldn't read saved conversations"],
    [{ kind: "claude", found: 12, new: 3, subagents: 0 }, "3 of 12 conversations not imported yet"],
    [{ kind: "claude", found: 12, new: 0, subagents: 2 }, "All 12 conversations imported"],
    [{ kind: "codex", found: 0, new: 0, subagents: 0 }, "No saved conversations"],
  ] as const)("%j reads %j", (scan, line) => {
    expect(scanLine(scan)).toBe(line);
  });
});
