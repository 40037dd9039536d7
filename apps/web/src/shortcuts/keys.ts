// Key strings ("mod+shift+u") made from key presses, and how they read on screen.

type KeyPress = Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">;

const modifiers = new Set(["Control", "Shift", "Alt", "Meta", "AltGraph", "CapsLock"]);

/** Presses of a modifier alone make no key string. */
export function isModifierKey(key: string): boolean {
  return modifiers.has(key);
}

/** "mod" (Ctrl or Meta), "alt", "shift", then the key in lower case, joined by "+"; none for a lone modifier. */
export function keyString(press: KeyPress): string | null {
  if (isModifierKey(press.key)) return null;
  const parts: string[] = [];
  if (press.ctrlKey || press.metaKey) parts.push("mod");
  if (press.altKey) parts.push("alt");
  if (press.shiftKey) parts.push("shift");
  const key = press.key.toLowerCase();
  parts.push(key === " " ? "space" : key === "+" ? "plus" : key);
  return parts.join("+");
}

/** The parts of a key string; "+" as a key is written "plus", so splitting on "+" is safe. */
export function keyParts(key: string): string[] {
  return key.split("+").filter((part) => part !== "");
}

export function isApplePlatform(platform: string = typeof navigator === "undefined" ? "" : navigator.platform): boolean {
  return /Mac|iPhone|iPad/u.test(platform);
}

const names: Record<string, string> = {
  escape: "Esc",
  arrowup: "Up",
  arrowdown: "Down",
  arrowleft: "Left",
  arrowright: "Right",
  plus: "+",
};

/** The key's parts as they read on screen. */
export function displayParts(key: string, apple: boolean = isApplePlatform()): string[] {
  return keyParts(key).map((part) => {
    if (part === "mod") return apple ? "Cmd" : "Ctrl";
    if (part === "alt") return apple ? "Option" : "Alt";
    if (names[part]) return names[part];
    if (Array.from(part).length === 1) return part.toUpperCase();
    return part.charAt(0).toUpperCase() + part.slice(1);
  });
}

/** "Ctrl Shift U": for tooltips and searching. */
export function keyLabelOf(key: string, apple?: boolean): string {
  return displayParts(key, apple).join(" ");
}
