// Pane sizes: the stored sidebar width and bottom panel height, and the bounds every size is kept within.

export const SIDEBAR = { min: 200, max: 480, initial: 300, step: 16 } as const;
export const FILE_PANEL = { min: 340, maxShare: 0.7, step: 16 } as const;
export const BOTTOM_PANEL = { min: 120, maxShare: 0.8, initial: 260, step: 16 } as const;

export const SIDEBAR_WIDTH_KEY = "quorbelin.sidebarWidth";
export const SIDEBAR_LOCK_KEY = "quorbelin.sidebarLocked";
export const PANEL_HEIGHT_KEY = "quorbelin-panel-height";

export const clamp = (value: number, min: number, max: number) => Math.min(Math.max(value, min), Math.max(min, max));

export function readStored(key: string): number | null {
  let text: string | null = null;
  try {
    text = localStorage.getItem(key);
  } catch {
    return null;
  }
  if (text === null || text.trim() === "") return null;
  const value = Number(text);
  return Number.isFinite(value) && value !== 0 ? value : null;
}

export function store(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // storage refused
  }
}

export function initialSidebarWidth(): number {
  return clamp(readStored(SIDEBAR_WIDTH_KEY) ?? SIDEBAR.initial, SIDEBAR.min, SIDEBAR.max);
}

/**
 * The bottom panel's height as laid out: the stored height kept within 120 px and 80 % of the column, so
 * a height stored in a taller window never hides the chat. The stored value itself is left as it is.
 */
export function panelHeight(stored: number, columnHeight: number): number {
  return clamp(stored, BOTTOM_PANEL.min, columnHeight * BOTTOM_PANEL.maxShare);
}

export function filePanelDefault(mainWidth: number): number {
  return Math.max(420, mainWidth * 0.46);
}

/** The letter avatar's colour of a project name. */
export function avatarColor(name: string): string {
  let value = 0;
  for (const char of name) value = (Math.imul(value, 31) + char.codePointAt(0)!) >>> 0;
  return ["var(--accent)", "var(--syn-string)", "var(--syn-property)", "var(--syn-keyword)", "var(--syn-type)"][value % 5];
}
