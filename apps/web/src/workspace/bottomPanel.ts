// The bottom panel's state in the workspace (open, tab, and the two requests it hands the panel) and the
// four commands that open and close it. The panel itself is a script chunk of its own, fetched a little
// after the workspace shows so that the first opening does not wait for it.

import { useCallback, useEffect, useRef, useState } from "react";
import { registerShortcuts } from "../shortcuts/service";

export type PanelTab = "terminal" | "output" | "screen";

export interface BottomPanelState {
  open: boolean;
  tab: PanelTab;
  /** Raised for each request of a new terminal. */
  newTerminal: number;
  /** Raised for each request to put the focus in the current terminal. */
  focusTerminal: number;
}

export const initialBottomPanel: BottomPanelState = { open: false, tab: "terminal", newTerminal: 0, focusTerminal: 0 };

export type PanelCommand = "terminal.toggle" | "terminal.new" | "panel.toggle" | "output.toggle";

export const panelCommands: readonly PanelCommand[] = ["terminal.toggle", "terminal.new", "panel.toggle", "output.toggle"];

/** The panel after one of its commands; `inTerminal` says whether the keyboard focus is inside a terminal. */
export function panelAfter(state: BottomPanelState, command: PanelCommand, inTerminal: boolean): BottomPanelState {
  switch (command) {
    case "terminal.toggle":
      if (state.open && state.tab === "terminal" && inTerminal) return { ...state, open: false };
      return { ...state, open: true, tab: "terminal", focusTerminal: state.focusTerminal + 1 };
    case "terminal.new":
      return { ...state, open: true, tab: "terminal", newTerminal: state.newTerminal + 1 };
    case "panel.toggle":
      return { ...state, open: !state.open };
    case "output.toggle":
      if (state.open && state.tab === "output") return { ...state, open: false };
      return { ...state, open: true, tab: "output" };
  }
}

/** Whether the keyboard focus is inside a terminal of the panel. */
export function focusInTerminal(): boolean {
  return !!document.activeElement?.closest('[data-shortcut-context~="terminalFocus"]');
}

let panelChunk: Promise<typeof import("../panel/BottomPanel")> | null = null;

/** The panel's script, fetched once. */
export function loadBottomPanel(): Promise<typeof import("../panel/BottomPanel")> {
  // A failed fetch is tried again at the next opening.
  panelChunk ??= import("../panel/BottomPanel").catch((failure: unknown) => {
    panelChunk = null;
    throw failure;
  });
  return panelChunk;
}

export const PANEL_PRELOAD_MS = 1_500;

/** The panel's state with its commands bound while the workspace is shown. */
export function useBottomPanel() {
  const [state, setState] = useState(initialBottomPanel);
  const stateRef = useRef(state);
  stateRef.current = state;
  useEffect(() => {
    const run = (command: PanelCommand) => () => setState((current) => panelAfter(current, command, focusInTerminal()));
    return registerShortcuts(Object.fromEntries(panelCommands.map((command) => [command, run(command)])));
  }, []);
  useEffect(() => {
    const timer = setTimeout(() => void loadBottomPanel().catch(() => {}), PANEL_PRELOAD_MS);
    return () => clearTimeout(timer);
  }, []);
  const showTab = useCallback((tab: PanelTab) => setState((current) => ({ ...current, open: true, tab })), []);
  const close = useCallback(() => setState((current) => ({ ...current, open: false })), []);
  return { state, showTab, close };
}
