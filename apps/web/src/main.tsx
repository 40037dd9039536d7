import "./styles/katex.css";
import "./styles/index.css";
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { startBoot } from "./app/boot";
import { onContextMenu } from "./app/contextMenu";
import { markInteractive } from "./app/interactive";
import { installLogForwarding } from "./app/log";
import { installTimingReport } from "./ipc";

startBoot();
installTimingReport();
installLogForwarding();
markInteractive();
window.addEventListener("contextmenu", onContextMenu);

// Rendered within this script rather than in a later task, so that the page's first frame already holds
// the screen when the settings record came with the page: an empty first frame would hold the real one
// back by a whole frame of the web process.
const root = createRoot(document.getElementById("root")!);
flushSync(() =>
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  ),
);
