import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { SettingsChange } from "../app/settings";
import type { Settings } from "../ipc/types";
import { defaultSettings } from "../shared/settings";
import { useChecksSettings } from "./checks";

describe("the checks settings of a chat", () => {
  it("sets one project's value, keeping the others and the default, and reports a failed save", async () => {
    let saved: Settings = { ...defaultSettings, checks: { afterEveryTask: true, projects: { p2: true } } };
    let fail = false;
    const update = vi.fn(async (change: SettingsChange) => {
      if (fail) throw new Error("The settings file could not be written.");
      saved = typeof change === "function" ? change(saved) : change;
    });
    const errors: string[] = [];
    const { result } = renderHook(() => useChecksSettings(saved.checks, update, (error) => errors.push(error)));
    await act(async () => result.current.onSetProjectChecks("p1", false));
    expect(saved.checks).toEqual({ afterEveryTask: true, projects: { p1: false, p2: true } });
    fail = true;
    await act(async () => result.current.onSetProjectChecks("p1", true));
    expect(errors).toEqual(["The settings file could not be written."]);
  });
});
