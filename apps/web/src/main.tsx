// The page's first script. The interface's code is preloaded from the head while the document parses and
// its start-up screen waits for its first frame. Evaluating the interface and rendering its first screen
// take the web process a good part of a second, and a frame can only be painted between two tasks, so
// that work runs in a few tasks rather than one: a first frame that is ready by then paints the start-up
// screen in between, and the interface's screen is not held back waiting for that frame either.

import { servedRecord, workspaceExpected } from "./app/page";

/**
 * Fetches the workspace's code beside the first frame when the workspace is the first screen, without
 * running it; the start's own load of it then finds it at hand.
 */
function preloadWorkspace(): void {
  const code = document.querySelector<HTMLMetaElement>('meta[name="quorbelin-workspace-code"]')?.content;
  if (!code || !workspaceExpected(servedRecord())) return;
  const link = document.createElement("link");
  link.rel = "modulepreload";
  link.crossOrigin = "";
  link.href = code;
  document.head.append(link);
}

preloadWorkspace();

// React first, then the rest of the start, then its first render, each in a task of its own. The start's
// stylesheet travels inside its script: a stylesheet still loading would hold back the first paint.
const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
void import("react-dom/client")
  .then(nextTask)
  .then(() => import("./app/start"))
  .then(async (module) => {
    await nextTask();
    module.start();
  })
  .catch((error: unknown) => {
    const status = document.getElementById("start-screen");
    if (status) status.textContent = `Couldn't load Quorbelin's interface: ${String(error)}`;
  });
