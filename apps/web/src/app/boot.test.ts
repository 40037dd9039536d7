import { beforeEach, describe, expect, it, vi } from "vitest";
import type { Settings } from "../ipc/types";
import { defaultSettings } from "../shared/settings";
import { fakeShell } from "../test/fakeShell";
import { settle } from "../test/records";

// The workspace's real code is most of the interface; what matters here is when it is asked for.
vi.mock("../workspace/Workspace", () => ({ Workspace: () => null }));

const shell = fakeShell();
const setup: Settings = { ...defaultSettings, onboarded: false };
const onboarded: Settings = { ...defaultSettings, onboarded: true };

// Every test starts as a fresh page: the module's state and the workspace's code not yet loaded.
async function freshPage(answer: () => Settings) {
  vi.resetModules();
  shell.reset();
  shell.handle(({ cmd }) => (cmd === "get_settings" ? answer() : null));
  return import("./boot");
}

beforeEach(() => localStorage.clear());

describe("start-up", () => {
  it("sends the settings read at once and hands its answer to the first read only", async () => {
    const boot = await freshPage(() => setup);
    boot.startBoot();
    expect(shell.callsOf("get_settings")).toHaveLength(1);
    await expect(boot.readSettings()).resolves.toEqual(setup);
    expect(shell.callsOf("get_settings")).toHaveLength(1);
    expect(localStorage.getItem(boot.SCREEN_KEY)).toBe("setup");
    // A retry asks again.
    await boot.readSettings();
    expect(shell.callsOf("get_settings")).toHaveLength(2);
  });

  it.each([
    { previous: null, answer: setup, earlyLoad: false, loaded: false, remembered: "setup" },
    { previous: null, answer: onboarded, earlyLoad: false, loaded: true, remembered: "workspace" },
    { previous: "workspace", answer: onboarded, earlyLoad: true, loaded: true, remembered: "workspace" },
    { previous: "workspace", answer: setup, earlyLoad: true, loaded: true, remembered: "setup" },
  ])("after a start that showed $previous, a record with onboarded $answer.onboarded", async (c) => {
    if (c.previous) localStorage.setItem("quorbelinScreen", c.previous);
    const boot = await freshPage(() => c.answer);
    boot.startBoot();
    // The early load runs without waiting for the settings' answer.
    if (c.earlyLoad) await vi.waitFor(() => expect(boot.workspaceScreen.loaded).toBeDefined());
    else {
      await settle();
      expect(boot.workspaceScreen.loaded).toBeUndefined();
    }
    await boot.readSettings();
    // The workspace's code is at hand before its record is.
    expect(boot.workspaceScreen.loaded !== undefined).toBe(c.loaded);
    expect(localStorage.getItem(boot.SCREEN_KEY)).toBe(c.remembered);
  });

  it("passes a failed early read on to the root unchanged, without an unhandled rejection on the way", async () => {
    const unhandled = vi.fn();
    window.addEventListener("unhandledrejection", unhandled);
    const boot = await freshPage(() => {
      throw "The settings database is locked";
    });
    boot.startBoot();
    await settle();
    await expect(boot.readSettings()).rejects.toBe("The settings database is locked");
    window.removeEventListener("unhandledrejection", unhandled);
    expect(unhandled).not.toHaveBeenCalled();
  });
});
