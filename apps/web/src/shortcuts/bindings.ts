// The person's own keys for the commands, kept in browser storage, and the rules they give.

import { useSyncExternalStore } from "react";
import { commandInfo, defaultKey, defaultRules, shortcutCommands, type ShortcutRule } from "./commands";
import { displayParts, keyLabelOf, keyParts } from "./keys";

/** Command id to key string, or null for a command the person unbound. */
export type Overrides = Readonly<Record<string, string | null>>;

export const storageKey = "quorbelinKeybindings";

/** Ids earlier versions stored. */
const renamed: Record<string, string> = {
  "sidePanel.toggle": "sidebar.toggle",
  "sidebar.clearPicked": "sidebar.clearSelection",
};

/** The overrides in a stored text; unknown and fixed commands and values that are no key are left out. */
export function readOverrides(text: string | null): Overrides {
  if (text === null) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return {};
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return {};
  const entries = parsed as Record<string, unknown>;
  const overrides: Record<string, string | null> = {};
  for (const [stored, value] of Object.entries(entries)) {
    const id = renamed[stored] ?? stored;
    // An entry under the current id wins over one under its old id.
    if (id !== stored && Object.hasOwn(entries, id)) continue;
    const info = commandInfo.get(id);
    if (!info || info.fixed) continue;
    if (typeof value !== "string" && value !== null) continue;
    overrides[id] = value;
  }
  return overrides;
}

/** The default rules of commands the person left alone, then a copy of each overridden command's rules with its new key. */
export function effectiveRules(overrides: Overrides): ShortcutRule[] {
  const kept = defaultRules.filter((rule) => !Object.hasOwn(overrides, rule.command));
  const changed = defaultRules
    .filter((rule) => Object.hasOwn(overrides, rule.command))
    .map((rule) => ({ ...rule, key: overrides[rule.command] ?? null }));
  return [...kept, ...changed];
}

/** The key a command runs on: that of its last rule. */
export function keyIn(rules: readonly ShortcutRule[], id: string): string | null {
  return rules.findLast((rule) => rule.command === id)?.key ?? null;
}

/** Overrides after setting a command's key; setting the default key forgets the override. Fixed commands never change. */
export function withKey(overrides: Overrides, id: string, key: string | null): Overrides {
  const info = commandInfo.get(id);
  if (!info || info.fixed) return overrides;
  const { [id]: _, ...rest } = overrides;
  return key === defaultKey(id) ? rest : { ...rest, [id]: key };
}

const fixedKeys = new Set(defaultRules.filter((rule) => commandInfo.get(rule.command)?.fixed).map((rule) => rule.key));

/** Why a key cannot serve a command, or none. */
export function checkKey(id: string, key: string, apple?: boolean): string | null {
  if (fixedKeys.has(key)) return `${displayParts(key, apple).join("+")} is an app-wide shortcut and cannot be reassigned`;
  const parts = keyParts(key);
  const last = parts.at(-1) ?? "";
  const plain = Array.from(last).length === 1 || last === "space" || last === "plus";
  const typing = !defaultRules.some((rule) => rule.command === id && rule.when.includes("!textInputFocus"));
  if (plain && !parts.includes("mod") && !parts.includes("alt") && typing) return "This shortcut works while typing, so it needs Ctrl, Cmd or Alt";
  return null;
}

/** The other commands on the same key that could run where this one does. */
export function conflictsIn(rules: readonly ShortcutRule[], id: string): string[] {
  const own = rules.findLast((rule) => rule.command === id);
  if (!own || own.key === null) return [];
  const others = new Set<string>();
  for (const rule of rules) {
    if (rule.command === id || rule.key !== own.key) continue;
    if (own.when === "" || rule.when === "" || own.when === rule.when) others.add(rule.command);
  }
  return shortcutCommands.filter((command) => others.has(command.id)).map((command) => command.id);
}

export interface Bindings {
  overrides: Overrides;
  rules: readonly ShortcutRule[];
}

function load(): Overrides {
  try {
    return readOverrides(localStorage.getItem(storageKey));
  } catch {
    return {};
  }
}

let bindings: Bindings = (() => {
  const overrides = load();
  return { overrides, rules: effectiveRules(overrides) };
})();
const listeners = new Set<() => void>();

function change(overrides: Overrides): void {
  bindings = { overrides, rules: effectiveRules(overrides) };
  try {
    localStorage.setItem(storageKey, JSON.stringify(overrides));
  } catch {
    // The keys hold for this page only.
  }
  for (const listener of listeners) listener();
}

export const shortcutBindings = {
  get current(): Bindings {
    return bindings;
  },
  subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
  setKey(id: string, key: string | null): void {
    change(withKey(bindings.overrides, id, key));
  },
  reset(id: string): void {
    const { [id]: _, ...rest } = bindings.overrides;
    change(rest);
  },
  resetAll(): void {
    change({});
  },
  /** Reads storage again, as a new page load would. */
  reload(): void {
    const overrides = load();
    bindings = { overrides, rules: effectiveRules(overrides) };
    for (const listener of listeners) listener();
  },
};

export function useShortcutBindings(): Bindings {
  return useSyncExternalStore(shortcutBindings.subscribe, () => bindings);
}

/** The key a command runs on now, or none. */
export function commandKey(id: string): string | null {
  return keyIn(bindings.rules, id);
}

/** A command's key for tooltips ("Ctrl K"), or none. */
export function keyLabel(id: string): string | null {
  const key = commandKey(id);
  return key === null ? null : keyLabelOf(key);
}

export function conflicts(id: string): string[] {
  return conflictsIn(bindings.rules, id);
}
