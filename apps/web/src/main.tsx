import "./styles/katex.css";
import "./styles/index.css";
import { StrictMode } from "react";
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

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
