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

/** The page as the interface finds it: the document's start-up screen, the settings taken, an empty root. */
async function pageWithRoot(boot: Awaited<ReturnType<typeof freshPage>>) {
  const { App } = await import("../App");
  const { createRoot } = await import("react-dom/client");
  const startScreen = document.createElement("div");
  startScreen.id = "start-screen";
  document.body.append(startScreen);
  boot.startBoot();
  const container = document.createElement("div");
  document.body.append(container);
  const root = createRoot(container);
  const done = () => {
    root.unmount();
    container.remove();
    startScreen.remove();
  };
  return { App, startScreen, container, root, done };
}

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

describe("a page served with the settings record", () => {
  function serve(text: string) {
    const block = document.createElement("script");
    block.type = "application/json";
    block.id = "quorbelin-settings";
    block.textContent = text;
    document.head.append(block);
  }

  it.each([
    { record: setup, atHand: true, loadsWorkspace: false, remembered: "setup" },
    { record: onboarded, atHand: false, loadsWorkspace: true, remembered: "workspace" },
  ])("with onboarded $record.onboarded: no settings read, the screen at hand once its code is", async (c) => {
    // The previous start's screen does not count when the record says otherwise.
    localStorage.setItem("quorbelinScreen", c.record.onboarded ? "setup" : "workspace");
    const boot = await freshPage(() => setup);
    serve(JSON.stringify(c.record));
    boot.startBoot();
    expect(document.getElementById(boot.SETTINGS_ELEMENT)).toBeNull();
    expect(shell.callsOf("get_settings")).toEqual([]);
    expect(localStorage.getItem(boot.SCREEN_KEY)).toBe(c.remembered);
    expect(boot.settingsAtHand()).toEqual(c.atHand ? c.record : null);
    if (c.loadsWorkspace) {
      await vi.waitFor(() => expect(boot.workspaceScreen.loaded).toBeDefined());
      expect(boot.settingsAtHand()).toEqual(c.record);
    } else {
      await settle();
      expect(boot.workspaceScreen.loaded).toBeUndefined();
    }
    // The first read takes the served record; the next asks the engine.
    await expect(boot.readSettings()).resolves.toEqual(c.record);
    expect(shell.callsOf("get_settings")).toEqual([]);
    expect(boot.settingsAtHand()).toBeNull();
    await boot.readSettings();
    expect(shell.callsOf("get_settings")).toHaveLength(1);
  });

  it.each([
    ["text that is no JSON", "{"],
    ["JSON that is no record", "[1]"],
    ["an empty block", ""],
  ])("falls back to the settings read for %s", async (_, text) => {
    const boot = await freshPage(() => setup);
    serve(text);
    boot.startBoot();
    expect(document.getElementById(boot.SETTINGS_ELEMENT)).toBeNull();
    expect(boot.settingsAtHand()).toBeNull();
    expect(shell.callsOf("get_settings")).toHaveLength(1);
    await expect(boot.readSettings()).resolves.toEqual(setup);
  });

  it("is shown by the root's first render, in the stored theme, and changes from there are saved", async () => {
    const boot = await freshPage(() => setup);
    const { flushSync } = await import("react-dom");
    serve(JSON.stringify({ ...setup, theme: "light" }));
    const { App, startScreen, container, root, done } = await pageWithRoot(boot);
    flushSync(() => root.render(<App />));
    // Nothing awaited: the set-up screen and the stored theme are there in the first frame, in place of
    // the page's start-up screen.
    expect(container.querySelector("h1")?.textContent).toBe("Connect your coding agents");
    expect(startScreen.isConnected).toBe(false);
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(shell.callsOf("get_settings")).toEqual([]);

    (container.querySelector('[aria-label="Dark theme"]') as HTMLButtonElement).click();
    await vi.waitFor(() => expect(shell.callsOf("save_settings")).toHaveLength(1));
    expect(shell.callsOf("save_settings")[0].settings).toMatchObject({ theme: "dark", onboarded: false });
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    done();
  });
});

describe("the page's start-up screen", () => {
  it.each([
    { answer: onboarded, shows: "the workspace" },
    { answer: undefined, shows: "the failed load" },
  ])("stays while the settings are read, until $shows is rendered", async (c) => {
    let answer!: (record: Settings) => void;
    let fail!: (error: string) => void;
    const boot = await freshPage(() => setup);
    shell.handle(({ cmd }) =>
      cmd === "get_settings"
        ? new Promise<Settings>((resolve, reject) => {
            answer = resolve;
            fail = reject;
          })
        : null,
    );
    const { act } = await import("react");
    const { App, startScreen, container, root, done } = await pageWithRoot(boot);
    await act(async () => root.render(<App />));
    await settle();
    expect(startScreen.isConnected).toBe(true);
    await act(async () => (c.answer ? answer(c.answer) : fail("The settings database is locked")));
    await vi.waitFor(() => expect(startScreen.isConnected).toBe(false));
    if (!c.answer) expect(container.querySelector('[role="alert"]')?.textContent).toContain("The settings database is locked");
    done();
  });
});
