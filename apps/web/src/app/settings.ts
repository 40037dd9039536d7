// The one interface copy of the settings record, and the one way a screen changes it. Nothing is saved
// before a record was loaded from native code: saving the built-in defaults would overwrite the person's
// stored projects, rules and paths.

import { commands } from "../ipc";
import type { Settings } from "../ipc/types";

export type SettingsChange = Settings | ((current: Settings) => Settings);

/** How a screen changes the settings: the change is shown at once and taken back if it cannot be saved. */
export type UpdateSettings = (change: SettingsChange) => Promise<void>;

export type Theme = "dark" | "light";

export const NOT_LOADED = "Settings are not loaded yet. Try again once they are.";

export class SettingsHolder {
  /** The latest record, read and written synchronously so two changes in one tick build on each other. */
  private latest: Settings | null;

  /** `loaded` is the record the screen already shows, if any. */
  constructor(
    private readonly render: (settings: Settings) => void,
    loaded: Settings | null = null,
  ) {
    this.latest = loaded;
  }

  get current(): Settings | null {
    return this.latest;
  }

  loaded(settings: Settings): void {
    this.latest = settings;
    this.render(settings);
  }

  async update(change: SettingsChange): Promise<void> {
    const previous = this.latest;
    if (!previous) throw new Error(NOT_LOADED);
    const next = typeof change === "function" ? change(previous) : change;
    this.latest = next;
    this.render(next);
    try {
      await commands.saveSettings(next);
    } catch (error) {
      // A newer change made meanwhile stays; only this one is taken back.
      if (this.latest === next) {
        this.latest = previous;
        this.render(previous);
      }
      throw error;
    }
  }
}
