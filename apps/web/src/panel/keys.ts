// Which key presses a terminal keeps for its shell. The panel's own keys and the two that reach the rest of
// the window (search, settings) must work with the focus in a terminal, and copying and pasting use the
// terminal chord (Ctrl+Shift, Cmd on macOS) because Ctrl+C and Ctrl+V belong to the shell.

import { isApplePlatform } from "../shortcuts/keys";
import { resolveShortcut } from "../shortcuts/service";

/** Commands whose keys are never typed into a terminal. */
export const keptCommands: ReadonlySet<string> = new Set([
  "terminal.toggle",
  "terminal.new",
  "panel.toggle",
  "output.toggle",
  "palette.toggle",
  "settings.open",
]);

/**
 * "terminal": the emulator handles the key; "window": the key is left to the window (a shortcut, or the
 * page's own paste); "copy": the selection is copied and the key goes nowhere else.
 */
export type KeyRoute = "terminal" | "window" | "copy";

type Press = Pick<KeyboardEvent, "type" | "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">;

function copyChord(press: Press, apple: boolean): boolean {
  if (press.altKey) return false;
  return apple ? press.metaKey && !press.ctrlKey && !press.shiftKey : press.ctrlKey && press.shiftKey && !press.metaKey;
}

/** Where a key press in a terminal goes. `command` is what the shortcut registry would run for it. */
export function routeKey(press: Press, command: string | null, hasSelection: boolean, apple: boolean = isApplePlatform()): KeyRoute {
  if (press.type !== "keydown") return "terminal";
  if (command !== null && keptCommands.has(command)) return "window";
  if (copyChord(press, apple)) {
    const key = press.key.toLowerCase();
    if (key === "c") return hasSelection ? "copy" : "terminal";
    if (key === "v") return "window";
  }
  return "terminal";
}

/** `routeKey` for a real event, asking the shortcut registry which command it would run. */
export function routeKeyEvent(event: KeyboardEvent, hasSelection: boolean): KeyRoute {
  return routeKey(event, event.type === "keydown" ? resolveShortcut(event) : null, hasSelection);
}
