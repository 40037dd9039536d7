// What a terminal emulator is given: its options from the settings' `terminal` record, and its colours from
// the stylesheet and the page's theme. The sixteen ANSI colours differ between light and dark so that
// yellow and white stay readable on a white background.

import type { ITerminalOptions, ITheme } from "@xterm/xterm";
import type { TerminalSettings } from "../ipc/types";

type AnsiName =
  | "black"
  | "red"
  | "green"
  | "yellow"
  | "blue"
  | "magenta"
  | "cyan"
  | "white"
  | "brightBlack"
  | "brightRed"
  | "brightGreen"
  | "brightYellow"
  | "brightBlue"
  | "brightMagenta"
  | "brightCyan"
  | "brightWhite";

export type AnsiColours = Record<AnsiName, string>;

export const darkAnsi: AnsiColours = {
  black: "#000000",
  red: "#cd3131",
  green: "#0dbc79",
  yellow: "#e5e510",
  blue: "#2472c8",
  magenta: "#bc3fbc",
  cyan: "#11a8cd",
  white: "#e5e5e5",
  brightBlack: "#666666",
  brightRed: "#f14c4c",
  brightGreen: "#23d18b",
  brightYellow: "#f5f543",
  brightBlue: "#3b8eea",
  brightMagenta: "#d670d6",
  brightCyan: "#29b8db",
  brightWhite: "#e5e5e5",
};

export const lightAnsi: AnsiColours = {
  black: "#000000",
  red: "#cd3131",
  green: "#107c10",
  yellow: "#949800",
  blue: "#0451a5",
  magenta: "#bc05bc",
  cyan: "#0598bc",
  white: "#555555",
  brightBlack: "#666666",
  brightRed: "#f14c4c",
  brightGreen: "#14ce14",
  brightYellow: "#b5ba00",
  brightBlue: "#3b8eea",
  brightMagenta: "#d670d6",
  brightCyan: "#29b8db",
  brightWhite: "#a5a5a5",
};

function cssValue(root: Element, name: string): string {
  return getComputedStyle(root).getPropertyValue(name).trim();
}

/** The emulator's colours for the page as it is now: the stylesheet's editor colours and the theme's ANSI table. */
export function terminalTheme(root: Element = document.documentElement): ITheme {
  const background = cssValue(root, "--bg-editor") || undefined;
  const foreground = cssValue(root, "--text") || undefined;
  return {
    background,
    cursorAccent: background,
    foreground,
    cursor: foreground,
    selectionBackground: cssValue(root, "--bg-selected") || undefined,
    ...(root.getAttribute("data-theme") === "light" ? lightAnsi : darkAnsi),
  };
}

/** The emulator options a settings record asks for (the colours included). */
export function emulatorOptions(settings: TerminalSettings, root: Element = document.documentElement): ITerminalOptions {
  return {
    fontFamily: settings.fontFamily?.trim() || cssValue(root, "--font-mono") || "monospace",
    fontSize: settings.fontSize,
    lineHeight: settings.lineHeight,
    letterSpacing: settings.letterSpacing,
    fontWeight: settings.fontWeight as ITerminalOptions["fontWeight"],
    fontWeightBold: settings.fontWeightBold as ITerminalOptions["fontWeightBold"],
    cursorStyle: settings.cursorStyle === "line" ? "bar" : settings.cursorStyle,
    cursorBlink: settings.cursorBlinking,
    cursorWidth: settings.cursorWidth,
    scrollback: settings.scrollback,
    altClickMovesCursor: settings.altClickMovesCursor,
    macOptionIsMeta: settings.macOptionIsMeta,
    drawBoldTextInBrightColors: settings.drawBoldTextInBrightColors,
    minimumContrastRatio: settings.minimumContrastRatio,
    smoothScrollDuration: settings.smoothScrolling ? 125 : 0,
    scrollSensitivity: settings.mouseWheelScrollSensitivity,
    fastScrollSensitivity: settings.fastScrollSensitivity,
    rightClickSelectsWord: settings.rightClickBehavior === "selectWord",
    theme: terminalTheme(root),
  };
}

/** Calls `onChange` whenever the root element's `data-theme` changes; returns the function that stops watching. */
export function watchTheme(onChange: () => void, root: Element = document.documentElement): () => void {
  const observer = new MutationObserver(onChange);
  observer.observe(root, { attributes: true, attributeFilter: ["data-theme"] });
  return () => observer.disconnect();
}
