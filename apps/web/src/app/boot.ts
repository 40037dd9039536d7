// What start-up does before React's first render. The window serves the page with the settings record
// in it once the engine is open, so the first render can already be the real screen and the frame after
// it has it. When the record is not there (the engine was still opening), the settings read
// goes out at once, so that the engine's answer travels while the rest of the interface's code is still
// being evaluated. The set-up screen is part of the page's first script; the workspace's code, most of the
// interface, is a chunk of its own that starts loading at once when the record, or the previous start,
// shows the workspace.

import type { ComponentType } from "react";
import { commands, sendThreadStartReads } from "../ipc";
import type { Settings } from "../ipc/types";
import type { WorkspaceProps } from "../workspace/Workspace";
import { SCREEN_KEY, SETTINGS_ELEMENT, servedRecord, workspaceExpected } from "./page";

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

export { SCREEN_KEY, SETTINGS_ELEMENT };

let firstRead: Promise<Settings> | null = null;
let served: Settings | null = null;

/** The record the page was served with, taken out of the document; nothing when it is missing or unreadable. */
function takeServedSettings(): Settings | null {
  const record = servedRecord();
  document.getElementById(SETTINGS_ELEMENT)?.remove();
  return record as Settings | null;
}

function rememberScreen(settings: Settings): void {
  try {
    localStorage.setItem(SCREEN_KEY, settings.onboarded ? "workspace" : "setup");
  } catch {
    // Without browser storage the workspace's code loads only once the settings have arrived.
  }
}

/**
 * Takes the settings record the page was served with, or else sends the settings read; loads the
 * workspace's code when the record, or else the previous start, shows the workspace. Run once.
 */
export function startBoot(): void {
  served = takeServedSettings();
  if (served) rememberScreen(served);
  else {
    firstRead = commands.getSettings();
    // The root reports a failure once it asks for the answer; until then it is not an unhandled one.
    firstRead.catch(() => {});
  }
  // A chunk that fails to load here is loaded again, and its failure shown, when the screen is needed.
  if (workspaceExpected(served)) {
    workspaceScreen.load().catch(() => {});
    sendThreadStartReads();
  }
}

/**
 * The record the page was served with, when its screen can show at once: the set-up screen always, the
 * workspace once its code has loaded. The root's first render then shows the screen, not an empty page.
 */
export function settingsAtHand(): Settings | null {
  if (!served || (served.onboarded && !workspaceScreen.loaded)) return null;
  return served;
}

/** The root shows the served record; any later read asks the engine. */
export function settingsShown(): void {
  served = null;
}

/**
 * The settings record, with the workspace's code loaded when the record shows the workspace: the record
 * the page was served with, or the answer of the read sent at start, the first time; a new read after
 * that. Code that failed to load is loaded again, and its failure reported, by the screen itself.
 */
export async function readSettings(): Promise<Settings> {
  const pending = served ? Promise.resolve(served) : (firstRead ?? commands.getSettings());
  served = null;
  firstRead = null;
  const settings = await pending;
  rememberScreen(settings);
  if (settings.onboarded) await workspaceScreen.load().catch(() => {});
  return settings;
}
