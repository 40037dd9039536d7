import { beforeEach, describe, expect, it } from "vitest";
import type { Settings } from "../ipc/types";
import { defaultSettings } from "../shared/settings";
import { fakeShell } from "../test/fakeShell";
import { settle } from "../test/records";
import { nativeMenuAllowed } from "./contextMenu";
import { logLine, logText, setWindowLogLevel } from "./log";
import { NOT_LOADED, SettingsHolder } from "./settings";

const shell = fakeShell();
beforeEach(() => {
  shell.reset();
  setWindowLogLevel("info");
});

describe("updateSettings", () => {
  const stored: Settings = { ...defaultSettings, onboarded: true, agents: ["codex"] };

  function holder() {
    const rendered: Settings[] = [];
    const settings = new SettingsHolder((record) => rendered.push(record));
    return { settings, rendered };
  }

  it("composes two changes made in one tick", async () => {
    const { settings, rendered } = holder();
    settings.loaded(stored);
    await Promise.all([
      settings.update((current) => ({ ...current, theme: "light" })),
      settings.update((current) => ({ ...current, agents: [...current.agents, "claude"] })),
    ]);
    expect(rendered.at(-1)).toMatchObject({ theme: "light", agents: ["codex", "claude"] });
    expect(shell.callsOf("save_settings").at(-1)?.settings).toMatchObject({ theme: "light", agents: ["codex", "claude"] });
  });

  it("puts the previous record back when the save fails, unless a newer change was made", async () => {
    const { settings, rendered } = holder();
    settings.loaded(stored);
    shell.handle(({ cmd }) => {
      if (cmd === "save_settings") throw "The settings file is read-only";
      return null;
    });
    await expect(settings.update((current) => ({ ...current, theme: "light" }))).rejects.toBe("The settings file is read-only");
    expect(settings.current).toBe(stored);
    expect(rendered.at(-1)).toBe(stored);

    let failOlder!: (reason: string) => void;
    shell.handle(({ cmd, args }) => {
      if (cmd !== "save_settings") return null;
      if ((args.settings as Settings).agents[0] === "codex") return new Promise((_, reject) => (failOlder = reject));
      return null;
    });
    const older = settings.update((current) => ({ ...current, theme: "light" }));
    await settings.update((current) => ({ ...current, agents: ["claude"] }));
    await settle();
    failOlder("Disk full");
    await expect(older).rejects.toBe("Disk full");
    expect(settings.current).toMatchObject({ theme: "light", agents: ["claude"] });
  });

  it("refuses every change before a record was loaded, so defaults never overwrite stored settings", async () => {
    const { settings } = holder();
    await expect(settings.update((current) => ({ ...current, onboarded: true }))).rejects.toThrow(NOT_LOADED);
    expect(shell.callsOf("save_settings")).toEqual([]);
  });
});

describe("log forwarding", () => {
  it.each([
    ["a string as it is", "plain", "plain"],
    ["a record as JSON", { a: 1 }, '{"a":1}'],
    ["a cycle as its string form", (() => {
      const cycle: Record<string, unknown> = {};
      cycle.self = cycle;
      return cycle;
    })(), "[object Object]"],
    ["an error without stack as its header", Object.assign(new TypeError("bad"), { stack: undefined }), "TypeError: bad"],
    ["an error whose stack starts with its header as the stack", Object.assign(new Error("x"), { stack: "Error: x\n  at f" }), "Error: x\n  at f"],
    ["an error with a bare stack as header and stack", Object.assign(new Error("x"), { stack: "at f\nat g" }), "Error: x\nat f\nat g"],
  ])("writes %s", (_, value, text) => {
    expect(logText(value)).toBe(text);
  });

  it("sends lines up to the window level, nothing at all when it is off", async () => {
    logLine("info", ["Opened", 3]);
    logLine("debug", ["hidden"]);
    setWindowLogLevel("off");
    logLine("error", [new Error("uncaught")]);
    await settle();
    expect(shell.callsOf("log_renderer")).toEqual([{ level: "info", message: "Opened 3" }]);
  });

  it("never logs a failure of the log itself", async () => {
    shell.handle(({ cmd }) => {
      if (cmd === "log_renderer") throw "The log is gone";
      return null;
    });
    logLine("error", ["one"]);
    await settle();
    expect(shell.calls.map((call) => call.cmd)).toEqual(["log_renderer"]);
  });
});

describe("the native context menu", () => {
  document.body.innerHTML = `<div id="plain"><span id="inner">x</span></div><input id="field"><div contenteditable="true"><p id="edit">x</p></div><div contenteditable="false"><p id="fixed">x</p></div>`;
  const at = (id: string) => ({ target: document.getElementById(id) });
  it.each([
    ["empty space", "inner", "", false],
    ["selected text", "inner", "some words", true],
    ["a text field", "field", "", true],
    ["an editable element", "edit", "", true],
    ["an element marked not editable", "fixed", "", false],
  ])("on %s: %s", (_, id, selection, allowed) => {
    expect(nativeMenuAllowed(at(id), selection)).toBe(allowed);
  });
});
