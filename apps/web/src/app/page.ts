// What the served document tells about the start before the interface's code has loaded. The page's first
// script reads it to fetch the first screen's code early; the start reads it to choose the first screen.

/** Browser storage key of the screen the previous start showed: "setup" or "workspace". */
export const SCREEN_KEY = "quorbelinScreen";

/** The id of the data block in which the window serves the page with the settings record. */
export const SETTINGS_ELEMENT = "quorbelin-settings";

/** The settings record the page was served with, left in the document; nothing when it is missing or unreadable. */
export function servedRecord(): Record<string, unknown> | null {
  const block = document.getElementById(SETTINGS_ELEMENT);
  if (!block) return null;
  try {
    const record: unknown = JSON.parse(block.textContent ?? "");
    return record !== null && typeof record === "object" && !Array.isArray(record) ? (record as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function storedScreen(): string | null {
  try {
    return localStorage.getItem(SCREEN_KEY);
  } catch {
    return null;
  }
}

/** Whether the first screen is the workspace: by the served record, or else by the previous start. */
export function workspaceExpected(served: { onboarded?: unknown } | null): boolean {
  return served ? served.onboarded === true : storedScreen() === "workspace";
}
