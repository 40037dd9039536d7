import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { checkKey, conflicts, keyLabel, readOverrides, shortcutBindings, storageKey } from "./bindings";
import { defaultRules } from "./commands";
import { displayParts, keyString } from "./keys";
import { registerCondition, registerShortcut, registerShortcuts, resolveShortcut, runShortcut, suspendShortcuts } from "./service";
import { condition, holds } from "./when";

const releases: (() => void)[] = [];
const hold = (release: () => void) => releases.push(release);

beforeEach(() => {
  localStorage.clear();
  shortcutBindings.reload();
});

afterEach(() => {
  releases.splice(0).forEach((release) => release());
  shortcutBindings.resetAll();
  document.body.innerHTML = "";
});

describe("conditions", () => {
  it.each([
    ["", [], true],
    ["   ", [], true],
    ["a", ["a"], true],
    ["a", [], false],
    ["!a", [], true],
    ["!!a", ["a"], true],
    ["a && b", ["a"], false],
    ["a && b", ["a", "b"], true],
    ["a || b && c", ["a"], true],
    ["a || b && c", ["b"], false],
    ["(a || b) && c", ["a"], false],
    ["(a || b) && c", ["b", "c"], true],
    ["!(a && b)", ["a", "b"], false],
    ["config.x_1 && !textInputFocus", ["config.x_1"], true],
  ])("%j with %j is %s", (text, names, expected) => {
    expect(holds(text, new Set(names))).toBe(expected);
  });

  it.each(["a && (b", "a &&", "a b", "a | b", ")", "a $ b", "!"])("%j does not parse: false, warned of once", (text) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const everything = { has: () => true };
    expect(condition(text)(everything.has)).toBe(false);
    expect(condition(text)(everything.has)).toBe(false);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith(`Bad when clause: ${text}`);
  });

  it("every default condition parses", () => {
    const warn = vi.spyOn(console, "warn");
    for (const rule of defaultRules) condition(rule.when);
    expect(warn).not.toHaveBeenCalled();
  });
});

describe("key strings", () => {
  const press = (key: string, mods = "") => ({
    key,
    ctrlKey: mods.includes("c"),
    metaKey: mods.includes("m"),
    altKey: mods.includes("a"),
    shiftKey: mods.includes("s"),
  });
  it.each([
    [press("K", "sacm"), "mod+alt+shift+k"],
    [press("k", "m"), "mod+k"],
    [press("1", "c"), "mod+1"],
    [press(" "), "space"],
    [press("+", "cs"), "mod+shift+plus"],
    [press("~", "cs"), "mod+shift+~"],
    [press("Escape"), "escape"],
    [press("ArrowUp", "a"), "alt+arrowup"],
    [press("Control", "c"), null],
    [press("Shift", "s"), null],
    [press("Alt", "a"), null],
    [press("Meta", "m"), null],
    [press("AltGraph"), null],
    [press("CapsLock"), null],
  ])("%j makes %j", (event, expected) => {
    expect(keyString(event)).toBe(expected);
  });

  it.each([
    ["mod+shift+u", false, ["Ctrl", "Shift", "U"]],
    ["mod+shift+u", true, ["Cmd", "Shift", "U"]],
    ["mod+alt+arrowup", false, ["Ctrl", "Alt", "Up"]],
    ["alt+arrowleft", true, ["Option", "Left"]],
    ["escape", false, ["Esc"]],
    ["mod+plus", false, ["Ctrl", "+"]],
    ["space", false, ["Space"]],
    ["mod+`", false, ["Ctrl", "`"]],
    ["delete", false, ["Delete"]],
  ])("%j reads %j on Apple platforms: %s", (key, apple, parts) => {
    expect(displayParts(key, apple)).toEqual(parts);
  });

  it("labels follow the person's keys", () => {
    vi.spyOn(navigator, "platform", "get").mockReturnValue("Linux x86_64");
    expect(keyLabel("sidebar.showTasks")).toBe("Ctrl 1");
    shortcutBindings.setKey("sidebar.showTasks", null);
    expect(keyLabel("sidebar.showTasks")).toBeNull();
    vi.spyOn(navigator, "platform", "get").mockReturnValue("MacIntel");
    shortcutBindings.setKey("sidebar.showTasks", "mod+alt+t");
    expect(keyLabel("sidebar.showTasks")).toBe("Cmd Option T");
  });
});

describe("overrides read back", () => {
  it.each([
    ['{"chat.new":"mod+y","panel.toggle":null}', { "chat.new": "mod+y", "panel.toggle": null }],
    ['{"sidePanel.toggle":"mod+b","sidebar.clearPicked":"x"}', { "sidebar.toggle": "mod+b" }],
    ['{"sidePanel.toggle":"mod+b","sidebar.toggle":"mod+e"}', { "sidebar.toggle": "mod+e" }],
    ['{"palette.close":"q","transcript.selectAll":"mod+b","chat.new":"mod+y"}', { "chat.new": "mod+y" }],
    ['{"no.such":"mod+y","__proto__":"x"}', {}],
    ['{"chat.new":5,"chat.newHere":true,"panel.toggle":{"key":"j"},"output.toggle":["u"]}', {}],
    ["{", {}],
    ["[1]", {}],
    ['"mod+k"', {}],
    ["null", {}],
    [null, {}],
  ])("%j gives %j", (stored, expected) => {
    expect(readOverrides(stored)).toEqual(expected);
  });

  it("storage holds only what was read back and later set", () => {
    localStorage.setItem(storageKey, '{"settings.close":"q","gone.command":"mod+g","sidePanel.toggle":"mod+b"}');
    shortcutBindings.reload();
    shortcutBindings.setKey("chat.new", null);
    expect(JSON.parse(localStorage.getItem(storageKey)!)).toEqual({ "sidebar.toggle": "mod+b", "chat.new": null });
    shortcutBindings.setKey("chat.new", "mod+t");
    shortcutBindings.setKey("settings.close", "mod+q");
    expect(JSON.parse(localStorage.getItem(storageKey)!)).toEqual({ "sidebar.toggle": "mod+b" });
  });
});

describe("the winning rule", () => {
  function press(target: Element, key: string, init: KeyboardEventInit = {}) {
    const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(event);
    return event;
  }
  function dom() {
    document.body.innerHTML = `
      <div data-shortcut-context="transcriptFocus" tabindex="-1" id="transcript"><p id="line">Some reply</p></div>
      <div data-shortcut-context="sidebarTreeFocus" role="tree" tabindex="0" id="tree"><div role="treeitem" id="row">chat</div></div>
      <div class="composer"><div contenteditable="true" id="composer">draft</div></div>
      <div role="dialog" id="palette"><input id="query" /></div>`;
    const at = (id: string) => document.getElementById(id)!;
    return at;
  }
  function recordRuns(...ids: string[]) {
    const ran: string[] = [];
    for (const id of ids) hold(registerShortcut(id, () => ran.push(id)));
    return ran;
  }

  it.each([
    [["paletteOpen", "canvasOpen"], "palette.close"],
    [["canvasOpen"], "canvas.close"],
    [["canvasOpen", "hasSelection"], "canvas.close"],
    [["hasSelection"], "sidebar.clearSelection"],
    [["settingsOpen", "canvasOpen", "paletteOpen"], "palette.close"],
    [[], null],
  ])("Escape with %j runs %s", (open, expected) => {
    const at = dom();
    const ran = recordRuns("palette.close", "canvas.close", "settings.close", "sidebar.clearSelection");
    for (const name of open) hold(registerCondition(name, () => true));
    const event = press(at("query"), "Escape");
    expect(ran).toEqual(expected ? [expected] : []);
    expect(event.defaultPrevented).toBe(expected !== null);
  });

  it.each([
    ["composer", null],
    ["line", "transcript.selectAll"],
    ["row", "sidebar.selectAll"],
    ["query", null],
  ])("Ctrl+A in %s runs %s", (where, expected) => {
    const at = dom();
    const ran = recordRuns("transcript.selectAll", "sidebar.selectAll", "sidebar.selectAllArchived");
    const event = press(at(where), "a", { ctrlKey: true });
    expect(ran).toEqual(expected ? [expected] : []);
    expect(event.defaultPrevented).toBe(expected !== null);
  });

  it("skips rules whose command nobody handles, and computes the context once per press", () => {
    const at = dom();
    const ran = recordRuns("canvas.close");
    const asked = vi.fn(() => true);
    hold(registerCondition("paletteOpen", asked));
    hold(registerCondition("canvasOpen", () => true));
    press(at("query"), "Escape");
    expect(ran).toEqual(["canvas.close"]);
    expect(asked).toHaveBeenCalledTimes(1);
  });

  it("a name holds when any of its functions says so", () => {
    const at = dom();
    const ran = recordRuns("canvas.close");
    hold(registerCondition("canvasOpen", () => false));
    const second = registerCondition("canvasOpen", () => true);
    press(at("query"), "Escape");
    second();
    press(at("query"), "Escape");
    expect(ran).toEqual(["canvas.close"]);
  });

  it("the newest handler runs, and the one before takes over when it goes", () => {
    const at = dom();
    const ran: string[] = [];
    hold(registerShortcut("chat.new", () => ran.push("first")));
    const release = registerShortcuts({ "chat.new": () => ran.push("second") });
    press(at("composer"), "t", { ctrlKey: true });
    release();
    press(at("composer"), "t", { metaKey: true });
    expect(runShortcut("chat.new")).toBe(true);
    expect(runShortcut("terminal.new")).toBe(false);
    expect(ran).toEqual(["second", "first", "first"]);
  });

  it("nothing runs while suspended, while composing, or for a lone modifier", () => {
    const at = dom();
    const ran = recordRuns("chat.new");
    const release = suspendShortcuts();
    press(at("composer"), "t", { ctrlKey: true });
    release();
    release();
    press(at("composer"), "t", { ctrlKey: true, isComposing: true });
    press(at("composer"), "Control", { ctrlKey: true });
    expect(ran).toEqual([]);
    press(at("composer"), "t", { ctrlKey: true });
    expect(ran).toEqual(["chat.new"]);
  });

  it("keys outside text fields and controls, and the resolver runs nothing", () => {
    const at = dom();
    const ran = recordRuns("sidebar.toggle", "composer.focus", "workspace.deleteChat");
    const resolve = (target: Element, key: string) => {
      const event = new KeyboardEvent("keydown", { key, bubbles: true });
      Object.defineProperty(event, "target", { value: target });
      return resolveShortcut(event);
    };
    expect(resolve(at("line"), " ")).toBe("sidebar.toggle");
    expect(resolve(at("row"), " ")).toBeNull();
    expect(resolve(at("composer"), " ")).toBeNull();
    expect(resolve(at("line"), "Tab")).toBe("composer.focus");
    expect(resolve(at("row"), "Delete")).toBe("workspace.deleteChat");
    expect(resolve(at("query"), "Delete")).toBeNull();
    expect(ran).toEqual([]);
  });

  it("a rebound command runs on its new key only", () => {
    const at = dom();
    const ran = recordRuns("chat.new");
    shortcutBindings.setKey("chat.new", "mod+y");
    press(at("composer"), "t", { ctrlKey: true });
    press(at("composer"), "y", { ctrlKey: true });
    shortcutBindings.setKey("chat.new", null);
    press(at("composer"), "y", { ctrlKey: true });
    expect(ran).toEqual(["chat.new"]);
  });
});

describe("checking a new key", () => {
  it.each([
    ["chat.new", "mod+a", false, "Ctrl+A is an app-wide shortcut and cannot be reassigned"],
    ["chat.new", "mod+a", true, "Cmd+A is an app-wide shortcut and cannot be reassigned"],
    ["composer.focus", "escape", false, "Esc is an app-wide shortcut and cannot be reassigned"],
    ["chat.new", "k", false, "This shortcut works while typing, so it needs Ctrl, Cmd or Alt"],
    ["chat.new", "shift+k", false, "This shortcut works while typing, so it needs Ctrl, Cmd or Alt"],
    ["chat.new", "space", false, "This shortcut works while typing, so it needs Ctrl, Cmd or Alt"],
    ["chat.new", "shift+plus", false, "This shortcut works while typing, so it needs Ctrl, Cmd or Alt"],
    ["composer.focus", "k", false, null],
    ["workspace.deleteChat", "x", false, null],
    ["chat.new", "mod+k", false, null],
    ["chat.new", "alt+k", false, null],
    ["chat.new", "f5", false, null],
    ["chat.new", "shift+arrowup", false, null],
  ])("%s on %j (Apple: %s): %j", (id, key, apple, expected) => {
    expect(checkKey(id, key, apple)).toBe(expected);
  });
});

describe("conflicts", () => {
  it.each([
    [{}, "palette.toggle", []],
    [{}, "transcript.selectAll", []],
    [{ "chat.new": "mod+k" }, "palette.toggle", ["chat.new"]],
    [{ "chat.new": "mod+k" }, "chat.new", ["palette.toggle"]],
    [{ "composer.focus": "space" }, "composer.focus", ["sidebar.toggle"]],
    [{ "workspace.deleteChat": "space" }, "workspace.deleteChat", []],
    [{ "transcript.quoteSelection": "mod+a" }, "transcript.quoteSelection", []],
    [{ "panel.toggle": "mod+a" }, "panel.toggle", ["transcript.selectAll", "sidebar.selectAll", "sidebar.selectAllArchived"]],
    [{ "chat.new": null, "chat.newHere": null }, "chat.new", []],
  ])("with %j, %s conflicts with %j", (overrides, id, expected) => {
    for (const [command, key] of Object.entries(overrides)) shortcutBindings.setKey(command, key);
    expect(conflicts(id)).toEqual(expected);
  });
});

describe("setting and resetting keys", () => {
  it("a default key forgets the override; fixed commands never change; reset and reset all restore the defaults", () => {
    const heard = vi.fn();
    hold(shortcutBindings.subscribe(heard));
    shortcutBindings.setKey("chat.new", "mod+y");
    shortcutBindings.setKey("panel.toggle", null);
    shortcutBindings.setKey("transcript.selectAll", "mod+b");
    expect(shortcutBindings.current.overrides).toEqual({ "chat.new": "mod+y", "panel.toggle": null });
    const order = shortcutBindings.current.rules.map((rule) => rule.command);
    expect(order.slice(-2)).toEqual(["chat.new", "panel.toggle"]);
    expect(shortcutBindings.current.rules.at(-1)!.key).toBeNull();

    shortcutBindings.setKey("chat.new", "mod+t");
    expect(shortcutBindings.current.overrides).toEqual({ "panel.toggle": null });
    shortcutBindings.setKey("output.toggle", "mod+o");
    shortcutBindings.reset("panel.toggle");
    expect(shortcutBindings.current.overrides).toEqual({ "output.toggle": "mod+o" });

    shortcutBindings.resetAll();
    expect(shortcutBindings.current.overrides).toEqual({});
    expect(shortcutBindings.current.rules).toEqual(defaultRules);
    expect(localStorage.getItem(storageKey)).toBe("{}");
    expect(heard).toHaveBeenCalledTimes(7);
  });
});
