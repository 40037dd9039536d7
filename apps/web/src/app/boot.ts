// What start-up does before React's first render. The settings read goes out at once, so that the
// engine's answer travels while the rest of the interface's code is still being evaluated. The set-up
// screen is part of the page's first script; the workspace's code, most of the interface, is a chunk of
// its own that starts loading beside the settings read when the previous start showed the workspace.

import type { ComponentType } from "react";
import { commands } from "../ipc";
import type { Settings } from "../ipc/types";
import type { WorkspaceProps } from "../workspace/Workspace";

/**
 * A screen's code, loaded as a chunk of its own. Once loaded it is at hand synchronously: the root renders
 * it directly rather than through a suspending lazy component, which would hold back the screen's first
 * paint behind React's fallback throttle.
 */
export class ScreenCode<Props> {
  private component: ComponentType<Props> | undefined;
  private pending: Promise<ComponentType<Props>> | undefined;

  constructor(private readonly importer: () => Promise<ComponentType<Props>>) {}

  /** Loads the code once; later calls share the first load (a failed load is tried again). */
  load(): Promise<ComponentType<Props>> {
    this.pending ??= this.importer().then(
      (component) => (this.component = component),
      (error: unknown) => {
        this.pending = undefined;
        throw error;
      },
    );
    return this.pending;
  }

  /** The component, once its code has loaded. */
  get loaded(): ComponentType<Props> | undefined {
    return this.component;
  }
}

export const workspaceScreen = new ScreenCode<WorkspaceProps>(() =>
  import("../workspace/Workspace").then((module) => module.Workspace),
);

/** Browser storage key of the screen the previous start showed: "setup" or "workspace". */
export const SCREEN_KEY = "quorbelinScreen";

let firstRead: Promise<Settings> | null = null;

function storedScreen(): string | null {
  try {
    return localStorage.getItem(SCREEN_KEY);
  } catch {
    return null;
  }
}

/** Sends the settings read and, after a start that showed the workspace, loads its code; run once. */
export function startBoot(): void {
  firstRead = commands.getSettings();
  // The root reports a failure once it asks for the answer; until then it is not an unhandled one.
  firstRead.catch(() => {});
  // A chunk that fails to load here is loaded again, and its failure shown, when the screen is needed.
  if (storedScreen() === "workspace") workspaceScreen.load().catch(() => {});
}

/**
 * The settings record, with the workspace's code loaded when the record shows the workspace: the answer
 * of the read sent at start the first time, a new read after that. Code that failed to load is loaded
 * again, and its failure reported, by the screen itself.
 */
export async function readSettings(): Promise<Settings> {
  const pending = firstRead ?? commands.getSettings();
  firstRead = null;
  const settings = await pending;
  try {
    localStorage.setItem(SCREEN_KEY, settings.onboarded ? "workspace" : "setup");
  } catch {
    // Without browser storage the workspace's code loads only once the settings have arrived.
  }
  if (settings.onboarded) await workspaceScreen.load().catch(() => {});
  return settings;
}
