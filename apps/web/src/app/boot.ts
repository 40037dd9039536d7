// What start-up does before React's first render. The settings read goes out at once, so that the
// engine's answer travels while the rest of the interface's code is still being evaluated; beside it
// the code of the screen the answer will most likely ask for starts loading. Which screen that is
// comes from the previous start: the first start shows the set-up, every later one the workspace.

import type { ComponentType } from "react";
import { commands } from "../ipc";
import type { Settings } from "../ipc/types";
import type { SetupProps } from "../setup/Setup";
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

export const setupScreen = new ScreenCode<SetupProps>(() => import("../setup/Setup").then((module) => module.default));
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

/** Sends the settings read and starts loading the likely screen's code; run once as the page starts. */
export function startBoot(): void {
  firstRead = commands.getSettings();
  // The root reports a failure once it asks for the answer; until then it is not an unhandled one.
  firstRead.catch(() => {});
  const likely = storedScreen() === "workspace" ? workspaceScreen : setupScreen;
  // A chunk that fails to load here is loaded again, and its failure shown, when the screen is needed.
  likely.load().catch(() => {});
}

/**
 * The settings record and the code of the screen it shows, both loaded: the answer of the read sent at
 * start the first time, a new read after that. A screen whose code failed to load is rendered anyway and
 * reports its failure there.
 */
export async function readSettings(): Promise<Settings> {
  const pending = firstRead ?? commands.getSettings();
  firstRead = null;
  const settings = await pending;
  try {
    localStorage.setItem(SCREEN_KEY, settings.onboarded ? "workspace" : "setup");
  } catch {
    // Without browser storage every start loads the set-up's code first, which costs little.
  }
  await (settings.onboarded ? workspaceScreen : setupScreen).load().catch(() => {});
  return settings;
}
