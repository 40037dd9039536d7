import { afterEach, describe, expect, it } from "vitest";
import { currentSigils, defaultSigils, setSigil, type Sigils } from "../composer/sigils";
import { shortcutBindings } from "./bindings";
import {
  canResetAll,
  captureKeys,
  fixedShortcuts,
  notRecording,
  recorder,
  recordKey,
  recordSigil,
  resetAllShortcuts,
  shortcutListing,
  shortcutTabs,
  type RecordedChange,
  type ShortcutTab,
} from "./page";
import { registerShortcut } from "./service";

afterEach(() => resetAllShortcuts());

const listing = (search: string, tab: ShortcutTab = "Main", sigils: Sigils = defaultSigils) =>
  shortcutListing({ search, tab, bindings: shortcutBindings.current, sigils }, false);

describe("the listing", () => {
  it("has a tab per page with something to show, then Sigils", () => {
    expect(shortcutTabs(false)).toEqual(["Main", "Panel", "Chat", "Sidebar", "Archive", "Composer", "Sigils"]);
  });

  it.each([
    ["", "Main", ["Main"], ["palette.toggle", "chat.new", "chat.newHere", "settings.open", "composer.focus", "sidebar.toggle"], 0, ["Click a shortcut, then press the new keys. Esc cancels."]],
    ["", "Chat", ["Chat"], ["transcript.quoteSelection"], 0, ["Click a shortcut, then press the new keys. Esc cancels."]],
    ["", "Archive", ["Archive"], [], 0, []],
    ["", "Sigils", [], [], 4, ["Click a sigil, then type the new one. Esc cancels."]],
    ["toggle", "Main", ["Main", "Panel"], ["sidebar.toggle", "terminal.toggle", "panel.toggle", "output.toggle"], 0, ["Click a shortcut, then press the new keys. Esc cancels."]],
    ["ctrl shift u", "Main", ["Panel"], ["output.toggle"], 0, ["Click a shortcut, then press the new keys. Esc cancels."]],
    ["ARCHIVE", "Main", ["Sidebar", "Archive"], ["sidebar.showArchived", "workspace.deleteChat"], 0, ["Click a shortcut, then press the new keys. Esc cancels."]],
    ["terminal", "Main", ["Panel"], ["terminal.toggle", "terminal.new"], 0, ["Click a shortcut, then press the new keys. Esc cancels."]],
    ["sig", "Main", [], [], 4, []],
    ["skill", "Main", [], [], 1, []],
    ["@", "Main", [], [], 1, []],
    ["zzz", "Main", [], [], 0, ["No shortcuts match."]],
  ])("search %j on %s: pages %j, commands %j, %i sigils", (search, tab, pages, commands, sigils, hints) => {
    const shown = listing(search, tab as ShortcutTab);
    expect(shown.sections.map((section) => section.page)).toEqual(pages);
    expect(shown.sections.flatMap((section) => section.commands.map((row) => row.command.id))).toEqual(commands);
    expect(shown.sigils).toHaveLength(sigils);
    expect(shown.hints).toEqual(hints);
  });

  it("fixed shortcuts are listed by page and found by their keys; on Apple platforms the terminal's need no Shift", () => {
    expect(listing("").sections[0].fixed).toEqual([]);
    expect(listing("", "Composer").sections[0].fixed.map((entry) => entry.keys.join(" "))).toEqual(["Enter", "Shift Enter", "Up Down", "Alt Up", "Ctrl Enter"]);
    expect(listing("click").sections.map((section) => [section.page, section.fixed.length])).toEqual([["Sidebar", 1], ["Archive", 1]]);
    expect(fixedShortcuts(false)[0]).toEqual({ page: "Panel", keys: ["Ctrl", "Shift", "C"], action: "Copy in the terminal" });
    expect(fixedShortcuts(true)[1]).toEqual({ page: "Panel", keys: ["Cmd", "V"], action: "Paste in the terminal" });
  });

  it("rows show the key, the override and the conflicts", () => {
    shortcutBindings.setKey("chat.new", "mod+k");
    shortcutBindings.setKey("chat.newHere", null);
    shortcutBindings.setKey("panel.toggle", "mod+k");
    const rows = new Map(listing("").sections[0].commands.map((row) => [row.command.id, row]));
    expect(rows.get("palette.toggle")).toMatchObject({ caps: ["Ctrl", "K"], overridden: false, conflict: "Also used by Main: New chat or task, Panel: Toggle panel" });
    expect(rows.get("chat.new")).toMatchObject({ key: "mod+k", overridden: true, conflict: "Also used by Main: Search, Panel: Toggle panel" });
    expect(rows.get("chat.newHere")).toMatchObject({ key: null, caps: [], overridden: true, conflict: null });
  });
});

describe("Reset all", () => {
  it("is offered while a key or a sigil differs, and puts both back", () => {
    expect(canResetAll(shortcutBindings.current, currentSigils())).toBe(false);
    setSigil("skills", "#");
    expect(canResetAll(shortcutBindings.current, currentSigils())).toBe(true);
    shortcutBindings.setKey("chat.new", "mod+y");
    resetAllShortcuts();
    expect(shortcutBindings.current.overrides).toEqual({});
    expect(currentSigils()).toEqual(defaultSigils);
    expect(canResetAll(shortcutBindings.current, currentSigils())).toBe(false);
    shortcutBindings.setKey("chat.new", null);
    expect(canResetAll(shortcutBindings.current, currentSigils())).toBe(true);
  });
});

describe("recording", () => {
  const press = (key: string, init: Partial<KeyboardEvent> = {}) => ({ key, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, isComposing: false, ...init });

  it.each([
    ["chat.new", press("Control", { ctrlKey: true }), { kind: "ignore" }],
    ["chat.new", press("y", { ctrlKey: true, isComposing: true }), { kind: "ignore" }],
    ["chat.new", press("Escape"), { kind: "cancel" }],
    ["chat.new", press("a", { ctrlKey: true }), { kind: "reject", message: "Ctrl+A is an app-wide shortcut and cannot be reassigned" }],
    ["chat.new", press("k"), { kind: "reject", message: "This shortcut works while typing, so it needs Ctrl, Cmd or Alt" }],
    ["composer.focus", press("k"), { kind: "accept", value: "k" }],
    ["chat.new", press("Y", { ctrlKey: true, shiftKey: true }), { kind: "accept", value: "mod+shift+y" }],
  ])("%s: %j gives %j", (id, event, outcome) => {
    expect(recordKey(id, event, false)).toEqual(outcome);
  });

  it.each([
    ["skills", press("Shift", { shiftKey: true }), { kind: "ignore" }],
    ["skills", press("AltGraph"), { kind: "ignore" }],
    ["skills", press("Escape"), { kind: "cancel" }],
    ["skills", press("#", { shiftKey: true }), { kind: "accept", value: "#" }],
    ["skills", press("a"), { kind: "reject", message: "Use a single symbol, such as # or !" }],
    ["skills", press("@"), { kind: "reject", message: "@ already does: Mention a file or folder" }],
  ])("sigil %s: %j gives %j", (kind, event, outcome) => {
    expect(recordSigil(kind as "skills", event, defaultSigils)).toEqual(outcome);
  });

  it("captures every press before the window's shortcuts and other listeners, until released", () => {
    const ran: string[] = [];
    const releaseHandler = registerShortcut("chat.new", () => ran.push("chat.new"));
    const later = (event: KeyboardEvent) => ran.push(`listener ${event.key}`);
    document.body.addEventListener("keydown", later);
    const send = (key: string) => {
      const event = new KeyboardEvent("keydown", { key, ctrlKey: true, bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      return event.defaultPrevented;
    };
    const stop = captureKeys((event) => ran.push(`captured ${event.key}`));
    expect(send("t")).toBe(true);
    stop();
    send("t");
    expect(ran).toEqual(["captured t", "listener t", "chat.new"]);
    document.body.removeEventListener("keydown", later);
    releaseHandler();
  });
});

describe("the page's recording", () => {
  const key = (key: string, init: Partial<KeyboardEvent> = {}) => ({
    type: "press" as const,
    press: { key, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, isComposing: false, ...init },
  });
  const chatNew = { type: "click" as const, target: { kind: "command" as const, id: "chat.new" } };
  const skills = { type: "click" as const, target: { kind: "sigil" as const, sigil: "skills" as const } };

  it.each([
    ["a press with nothing recorded", [key("y", { ctrlKey: true })], null, null, null],
    ["a second click stops", [chatNew, chatNew], null, null, null],
    ["a refused key keeps recording with its sentence", [chatNew, key("a", { ctrlKey: true })], "chat.new", "Ctrl+A is an app-wide shortcut and cannot be reassigned", null],
    ["Escape after a refusal keeps the old key", [chatNew, key("k"), key("Escape")], null, null, null],
    ["a modifier alone changes nothing", [chatNew, key("k"), key("Control", { ctrlKey: true })], "chat.new", "This shortcut works while typing, so it needs Ctrl, Cmd or Alt", null],
    ["an accepted key is set and ends the recording", [chatNew, key("k"), key("y", { ctrlKey: true })], null, null, { kind: "command", id: "chat.new", key: "mod+y" }],
    ["starting a sigil ends the key recording and its sentence", [chatNew, key("k"), skills], "skills", null, null],
    ["a sigil takes the character typed", [skills, key("Shift", { shiftKey: true }), key("#", { shiftKey: true })], null, null, { kind: "sigil", sigil: "skills", symbol: "#" }],
    ["switching tabs ends a recording", [skills, key("@"), { type: "end" as const }], null, null, null],
  ])("%s", (_, actions, recording, message, change) => {
    let state = notRecording;
    let last: RecordedChange | null = null;
    for (const action of actions) ({ state, change: last } = recorder(state, action, { apple: false, sigils: defaultSigils }));
    const target = state.target && (state.target.kind === "command" ? state.target.id : state.target.sigil);
    expect({ target, message: state.message, change: last }).toEqual({ target: recording, message, change });
  });
});
