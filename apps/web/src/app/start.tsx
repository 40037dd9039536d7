// The interface's start, loaded by the page's first script. KaTeX's stylesheet is not here: it comes with
// the code that renders maths.
import "../styles/index.css";
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { App } from "../App";
import { startBoot } from "./boot";
import { onContextMenu } from "./contextMenu";
import { markInteractive } from "./interactive";
import { installLogForwarding } from "./log";
import { installTimingReport } from "../ipc";

startBoot();
installTimingReport();
installLogForwarding();
markInteractive();
window.addEventListener("contextmenu", onContextMenu);

/** Renders the first screen. Run once. */
export function start(): void {
  // Rendered in this task rather than a later one, so that the next frame already holds the screen when
  // the settings record came with the page: a frame of the empty root would hold the real one back by a
  // whole frame of the web process.
  const root = createRoot(document.getElementById("root")!);
  flushSync(() =>
    root.render(
      <StrictMode>
        <App />
      </StrictMode>,
    ),
  );
}
