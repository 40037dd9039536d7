// The page's first script. The interface's code is preloaded from the head; the first screen renders as
// soon as its code and its stylesheets are there. The document's start-up screen shows on its own only
// when that is late, and nothing waits for it: what the person waits for is the real screen.

import { servedRecord, workspaceExpected } from "./app/page";

/** Resolves once the stylesheets linked at the end of the document have loaded (or failed). */
function stylesheetsLoaded(): Promise<void> {
  const pending = [...document.querySelectorAll<HTMLLinkElement>('link[rel="stylesheet"]')]
    .filter((link) => link.sheet === null)
    .map(
      (link) =>
        new Promise<void>((resolve) => {
          link.addEventListener("load", () => resolve(), { once: true });
          link.addEventListener("error", () => resolve(), { once: true });
        }),
    );
  return Promise.all(pending).then(() => undefined);
}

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

// The start's code is evaluated while the stylesheets finish loading; the screen renders once its rules are
// in, so that its first layout is its last.
void Promise.all([import("./app/start"), stylesheetsLoaded()])
  .then(([module]) => module.start())
  .catch((error: unknown) => {
    const status = document.getElementById("start-screen");
    if (status) status.textContent = `Couldn't load Quorbelin's interface: ${String(error)}`;
  });
