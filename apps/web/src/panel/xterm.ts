// The page's terminals, drawn by xterm.js with its fit add-on.

import "@xterm/xterm/css/xterm.css";
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import { TerminalList, type MakeEmulator } from "./terminals";

export const makeXterm: MakeEmulator = (options) => {
  const emulator = new Terminal(options);
  const fit = new FitAddon();
  emulator.loadAddon(fit);
  return {
    emulator,
    fit: {
      // Fitting an emulator whose element is not laid out (a hidden panel) measures nothing useful.
      fit: () => {
        try {
          fit.fit();
        } catch {
          // not laid out yet; the next size change fits it
        }
      },
    },
  };
};

/** The one terminal list of this page, which outlives the panel. */
export const pageTerminals = new TerminalList(makeXterm);

// The browser benchmarks compare the terminals' path with writing straight into an emulator; only their
// build reaches these from page scripts.
if (import.meta.env.MODE === "bench") {
  (window as unknown as { __quorbelinTerminals: unknown }).__quorbelinTerminals = { list: pageTerminals, make: makeXterm };
}
