// The page's first script. The interface's code is preloaded from the head while the document's start-up
// screen paints; the interface is evaluated and its first screen rendered right after that first frame.
// Evaluating it takes the web process a good part of a second, and WebKit paints nothing of a document
// that shows little until its stylesheets have loaded, so the start-up screen would otherwise wait for
// the interface and the window would stay empty until then.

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

/**
 * Resolves once the document's first frame has been painted, or after a short while when no frame comes
 * (a window that starts hidden paints none, and the interface must not wait for it being shown).
 */
function afterFirstFrame(): Promise<void> {
  return new Promise((resolve) => {
    const fallback = setTimeout(resolve, 250);
    // The frame callback runs before the frame is painted; the task after it runs once it has been.
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(fallback);
        resolve();
      }, 0),
    );
  });
}

preloadWorkspace();

// The start's scripts, stylesheet included, are already loading from the head's preloads.
void afterFirstFrame()
  .then(() => import("./app/start"))
  .then((module) => module.start())
  .catch((error: unknown) => {
    const status = document.getElementById("start-screen");
    if (status) status.textContent = `Couldn't load Quorbelin's interface: ${String(error)}`;
  });
