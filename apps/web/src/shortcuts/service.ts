// Which command a key press runs anywhere in the window. Mounted components register handlers for
// command ids and conditions by name; one window listener turns each key-down into at most one command.

import { shortcutBindings } from "./bindings";
import { keyString } from "./keys";
import { condition } from "./when";

export type ShortcutHandler = (event?: KeyboardEvent) => void;

/** The handlers of each command, newest last: a component mounted later takes a key over until it goes. */
const handlers = new Map<string, ShortcutHandler[]>();
const conditions = new Map<string, Set<() => boolean>>();
let suspensions = 0;
let installed = false;

function remove<T>(list: T[] | undefined, item: T): void {
  const at = list?.lastIndexOf(item) ?? -1;
  if (at >= 0) list!.splice(at, 1);
}

/** Registers a handler for a command; returns the function that takes it back. */
export function registerShortcut(id: string, handler: ShortcutHandler): () => void {
  install();
  const list = handlers.get(id) ?? [];
  handlers.set(id, list);
  // A wrapper per registration, so the same function registered twice is taken back once per release.
  const entry: ShortcutHandler = (event) => handler(event);
  list.push(entry);
  return () => {
    remove(list, entry);
    if (list.length === 0 && handlers.get(id) === list) handlers.delete(id);
  };
}

/** Registers several handlers at once; returns the function that takes them all back. */
export function registerShortcuts(entries: Record<string, ShortcutHandler>): () => void {
  const releases = Object.entries(entries).map(([id, handler]) => registerShortcut(id, handler));
  return () => releases.forEach((release) => release());
}

/** A named condition holds when any function registered under the name says so. */
export function registerCondition(name: string, holds: () => boolean): () => void {
  const set = conditions.get(name) ?? new Set();
  conditions.set(name, set);
  set.add(holds);
  return () => {
    set.delete(holds);
    if (set.size === 0 && conditions.get(name) === set) conditions.delete(name);
  };
}

/** While any suspension is held, no shortcut runs (a key being recorded, for one). */
export function suspendShortcuts(): () => void {
  suspensions += 1;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    suspensions -= 1;
  };
}

const controlSelector = [
  "a[href]",
  "button",
  "summary",
  "select",
  ...["button", "link", "checkbox", "radio", "switch", "tab", "option", "menuitem", "menuitemcheckbox", "menuitemradio", "treeitem", "combobox", "slider"].map(
    (role) => `[role="${role}"]`,
  ),
  '[tabindex]:not([tabindex="-1"])',
].join(",");

/** The names that hold for a press on this element. */
export function pressContext(target: Element): Set<string> {
  const names = new Set<string>();
  if ((target instanceof HTMLElement && target.isContentEditable) || target.matches("input, textarea, select")) names.add("textInputFocus");
  if (target.closest(controlSelector)) names.add("controlFocus");
  const selection = target.ownerDocument.getSelection();
  if (selection && selection.toString() !== "") names.add("hasTextSelection");
  for (let element: Element | null = target.closest("[data-shortcut-context]"); element; element = element.parentElement?.closest("[data-shortcut-context]") ?? null) {
    for (const name of (element.getAttribute("data-shortcut-context") ?? "").split(/\s+/u)) if (name) names.add(name);
  }
  for (const [name, set] of conditions) if ([...set].some((holds) => holds())) names.add(name);
  return names;
}

/** The command a press would run, without running it. */
export function resolveShortcut(event: KeyboardEvent): string | null {
  if (suspensions > 0 || event.isComposing || !(event.target instanceof Element)) return null;
  const key = keyString(event);
  if (key === null) return null;
  const target = event.target;
  let context: Set<string> | null = null;
  const has = (name: string) => (context ??= pressContext(target)).has(name);
  const rules = shortcutBindings.current.rules;
  for (let at = rules.length - 1; at >= 0; at -= 1) {
    const rule = rules[at];
    if (rule.key !== key || !handlers.get(rule.command)?.length) continue;
    if (condition(rule.when)(has)) return rule.command;
  }
  return null;
}

function dispatch(event: KeyboardEvent): void {
  const id = resolveShortcut(event);
  if (id === null) return;
  event.preventDefault();
  handlers.get(id)?.at(-1)?.(event);
}

function install(): void {
  if (installed || typeof window === "undefined") return;
  installed = true;
  window.addEventListener("keydown", dispatch);
}

/** Runs a command's newest handler as its key would; false when no handler is registered. */
export function runShortcut(id: string): boolean {
  const handler = handlers.get(id)?.at(-1);
  if (!handler) return false;
  handler();
  return true;
}
