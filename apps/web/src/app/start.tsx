// The interface's start, loaded by the page's first script. Its stylesheet travels inside this script
// rather than as a file linked from the document: the script is preloaded while the document paints its
// start-up screen, and a stylesheet loading beside it would hold that first paint back. KaTeX's stylesheet
// is not here: it comes with the code that renders maths.
import styles from "../styles/index.css?inline";
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { App } from "../App";
import { startBoot } from "./boot";
import { onContextMenu } from "./contextMenu";
import { markInteractive } from "./interactive";
import { installLogForwarding } from "./log";
import { installTimingReport } from "../ipc";

// At the end of the body, where a linked stylesheet stood, so that stylesheets added to the head later
// (KaTeX's) come before it in the cascade.
const sheet = document.createElement("style");
sheet.textContent = styles;
document.body.append(sheet);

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
