// What the Shortcuts settings page lists and how its recordings of keys and sigils end. The page's
// markup only shows these results.

import { checkSigil, defaultSigils, resetSigils, sigilKinds, sigilTitles, type SigilKind, type Sigils } from "../composer/sigils";
import { checkKey, conflictsIn, keyIn, shortcutBindings, type Bindings } from "./bindings";
import { commandInfo, shortcutCommands, shortcutPages, type ShortcutCommandInfo, type ShortcutPage } from "./commands";
import { displayParts, isApplePlatform, isModifierKey, keyString } from "./keys";
import { suspendShortcuts } from "./service";

export interface FixedShortcut {
  page: ShortcutPage;
  keys: string[];
  action: string;
}

/** Keys other parts of the window handle themselves; shown so the person knows them, never rebound. */
export function fixedShortcuts(apple: boolean = isApplePlatform()): FixedShortcut[] {
  const mod = apple ? "Cmd" : "Ctrl";
  const terminal = apple ? [mod] : [mod, "Shift"];
  return [
    { page: "Panel", keys: [...terminal, "C"], action: "Copy in the terminal" },
    { page: "Panel", keys: [...terminal, "V"], action: "Paste in the terminal" },
    { page: "Sidebar", keys: [mod, "Click"], action: "Select or unselect a chat or task" },
    { page: "Archive", keys: [mod, "Click"], action: "Select or unselect an archived chat" },
    { page: "Composer", keys: ["Enter"], action: "Send the message" },
    { page: "Composer", keys: ["Shift", "Enter"], action: "New line" },
    { page: "Composer", keys: ["Up", "Down"], action: "Recall earlier messages from the first or last line" },
    { page: "Composer", keys: ["Alt", "Up"], action: "Edit the latest queued message, with an empty composer" },
    { page: "Composer", keys: [mod, "Enter"], action: "Steer with the queued message; the composer draft is not sent" },
  ];
}

export type ShortcutTab = ShortcutPage | "Sigils";

const rebindable = (page: ShortcutPage) => shortcutCommands.filter((command) => command.page === page && !command.fixed);

/** The pages with something to show, in page order, then "Sigils". */
export function shortcutTabs(apple?: boolean): ShortcutTab[] {
  const fixed = fixedShortcuts(apple);
  return [...shortcutPages.filter((page) => rebindable(page).length > 0 || fixed.some((entry) => entry.page === page)), "Sigils"];
}

export interface CommandRow {
  command: ShortcutCommandInfo;
  key: string | null;
  /** The key as caps, or empty for an unbound command. */
  caps: string[];
  overridden: boolean;
  /** "Also used by Main: Search, Panel: Toggle panel", or none. */
  conflict: string | null;
}

export interface PageSection {
  page: ShortcutPage;
  commands: CommandRow[];
  fixed: FixedShortcut[];
}

export interface SigilRow {
  kind: SigilKind;
  title: string;
  symbol: string;
  /** Present when the symbol differs from its default: the reset button's tooltip. */
  reset: string | null;
}

export interface Listing {
  /** Without a search, the selected page alone (none on the Sigils tab); with one, every page with a match. */
  sections: PageSection[];
  sigils: SigilRow[];
  hints: string[];
}

function commandRow(bindings: Bindings, command: ShortcutCommandInfo, apple: boolean): CommandRow {
  const key = keyIn(bindings.rules, command.id);
  const others = conflictsIn(bindings.rules, command.id).map((id) => commandInfo.get(id)!);
  return {
    command,
    key,
    caps: key === null ? [] : displayParts(key, apple),
    overridden: Object.hasOwn(bindings.overrides, command.id),
    conflict: others.length ? `Also used by ${others.map((other) => `${other.page}: ${other.title}`).join(", ")}` : null,
  };
}

function sigilRows(sigils: Sigils): SigilRow[] {
  return sigilKinds.map((kind) => ({
    kind,
    title: sigilTitles[kind],
    symbol: sigils[kind],
    reset: sigils[kind] === defaultSigils[kind] ? null : `Reset to ${defaultSigils[kind]}`,
  }));
}

export function shortcutListing(
  options: { search: string; tab: ShortcutTab; bindings: Bindings; sigils: Sigils },
  apple: boolean = isApplePlatform(),
): Listing {
  const { bindings, sigils } = options;
  const search = options.search.trim().toLowerCase();
  const fixed = fixedShortcuts(apple);
  const contains = (...texts: (string | null)[]) => texts.some((text) => text !== null && text.toLowerCase().includes(search));
  let sections: PageSection[];
  let sigilList: SigilRow[];
  if (search === "") {
    sections =
      options.tab === "Sigils"
        ? []
        : [
            {
              page: options.tab,
              commands: rebindable(options.tab).map((command) => commandRow(bindings, command, apple)),
              fixed: fixed.filter((entry) => entry.page === options.tab),
            },
          ];
    sigilList = options.tab === "Sigils" ? sigilRows(sigils) : [];
  } else {
    sections = shortcutPages
      .map((page) => ({
        page,
        commands: rebindable(page)
          .map((command) => commandRow(bindings, command, apple))
          .filter((row) => contains(row.command.title, row.command.description, row.command.page, row.caps.join(" "))),
        fixed: fixed.filter((entry) => entry.page === page && contains(entry.action, entry.page, entry.keys.join(" "))),
      }))
      .filter((section) => section.commands.length > 0 || section.fixed.length > 0);
    const all = "sigils".includes(search);
    sigilList = sigilRows(sigils).filter((row) => all || row.title.toLowerCase().includes(search) || row.symbol === options.search.trim());
  }
  const hints: string[] = [];
  if (sections.some((section) => section.commands.length > 0)) hints.push("Click a shortcut, then press the new keys. Esc cancels.");
  if (search === "" && sigilList.length > 0) hints.push("Click a sigil, then type the new one. Esc cancels.");
  if (sigilList.length === 0 && sections.length === 0) hints.push("No shortcuts match.");
  return { sections, sigils: sigilList, hints };
}

/** "Reset all" has something to do. */
export function canResetAll(bindings: Bindings, sigils: Sigils): boolean {
  return Object.keys(bindings.overrides).length > 0 || sigilKinds.some((kind) => sigils[kind] !== defaultSigils[kind]);
}

/** "Reset all": every command back on its default key and every sigil on its default symbol. */
export function resetAllShortcuts(): void {
  shortcutBindings.resetAll();
  resetSigils();
}

type Press = Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey" | "isComposing">;

export type RecordOutcome =
  | { kind: "ignore" }
  | { kind: "cancel" }
  | { kind: "reject"; message: string }
  | { kind: "accept"; value: string };

/** What a press does while a command's key is being recorded. */
export function recordKey(id: string, press: Press, apple?: boolean): RecordOutcome {
  if (press.isComposing || isModifierKey(press.key)) return { kind: "ignore" };
  if (press.key === "Escape") return { kind: "cancel" };
  const key = keyString(press);
  if (key === null) return { kind: "ignore" };
  const message = checkKey(id, key, apple);
  return message === null ? { kind: "accept", value: key } : { kind: "reject", message };
}

const sigilIgnored = new Set(["Shift", "AltGraph", "Control", "Alt", "Meta", "CapsLock"]);

/** What a press does while a sigil is being recorded: the character typed is the new symbol. */
export function recordSigil(kind: SigilKind, press: Press, sigils?: Sigils): RecordOutcome {
  if (press.isComposing || sigilIgnored.has(press.key)) return { kind: "ignore" };
  if (press.key === "Escape") return { kind: "cancel" };
  const message = checkSigil(kind, press.key, sigils);
  return message === null ? { kind: "accept", value: press.key } : { kind: "reject", message };
}

export type RecordTarget = { kind: "command"; id: string } | { kind: "sigil"; sigil: SigilKind };

/** What is being recorded, and the refusal of the last press, shown under its row. */
export interface Recording {
  target: RecordTarget | null;
  message: string | null;
}

export type RecorderAction =
  | { type: "click"; target: RecordTarget }
  | { type: "press"; press: Press }
  /** Switching tabs and "Reset all" end a recording. */
  | { type: "end" };

export type RecordedChange = { kind: "command"; id: string; key: string } | { kind: "sigil"; sigil: SigilKind; symbol: string };

export const notRecording: Recording = { target: null, message: null };

const targetName = (target: RecordTarget | null) => (target === null ? null : target.kind === "command" ? `command ${target.id}` : `sigil ${target.sigil}`);

/** The page's recording after an action, and the key or symbol to set when a press was accepted. */
export function recorder(
  state: Recording,
  action: RecorderAction,
  options: { apple?: boolean; sigils?: Sigils } = {},
): { state: Recording; change: RecordedChange | null } {
  if (action.type === "end") return { state: notRecording, change: null };
  if (action.type === "click") {
    // A second click on the row being recorded stops; any other starts afresh.
    return { state: targetName(state.target) === targetName(action.target) ? notRecording : { target: action.target, message: null }, change: null };
  }
  const target = state.target;
  if (target === null) return { state, change: null };
  const outcome = target.kind === "command" ? recordKey(target.id, action.press, options.apple) : recordSigil(target.sigil, action.press, options.sigils);
  switch (outcome.kind) {
    case "ignore":
      return { state, change: null };
    case "cancel":
      return { state: notRecording, change: null };
    case "reject":
      return { state: { target, message: outcome.message }, change: null };
    case "accept":
      return {
        state: notRecording,
        change: target.kind === "command" ? { kind: "command", id: target.id, key: outcome.value } : { kind: "sigil", sigil: target.sigil, symbol: outcome.value },
      };
  }
}

/**
 * Takes every key press before anything else in the window sees it, with shortcuts suspended, until the
 * returned function is called.
 */
export function captureKeys(onPress: (event: KeyboardEvent) => void): () => void {
  const release = suspendShortcuts();
  const listener = (event: KeyboardEvent) => {
    event.preventDefault();
    event.stopImmediatePropagation();
    onPress(event);
  };
  window.addEventListener("keydown", listener, true);
  return () => {
    window.removeEventListener("keydown", listener, true);
    release();
  };
}
