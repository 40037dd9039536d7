// Text rules of the composer's editor that need no editor: toggling a Markdown marker around a
// selection, and recalling earlier messages with the arrow keys.

/** How many of the marker's character stand in an unbroken run right beside the selection (at most 3 a side). */
function runBeside(before: string, after: string, char: string): number {
  let left = 0;
  while (left < 3 && before[before.length - 1 - left] === char) left++;
  let right = 0;
  while (right < 3 && after[right] === char) right++;
  return Math.min(left, right);
}

/**
 * Toggling `marker` around the selection whose neighbouring block text is `before` and `after`:
 * "remove" when the selection is wrapped in the marker (for "*" an odd run, since "**" is bold),
 * "add" otherwise.
 */
export function markerToggle(before: string, after: string, marker: string): "add" | "remove" {
  const count = runBeside(before, after, marker[0]);
  const wrapped = marker === "*" ? count % 2 === 1 : count >= marker.length;
  return wrapped ? "remove" : "add";
}

export interface HistoryEntry {
  id: string;
  text: string;
}

/**
 * What ArrowUp or ArrowDown does to the composer: the text to show and the entry now recalled, or
 * none when the key is left to the editor. A recall counts only while the composer still shows it.
 */
export function recall(
  key: "ArrowUp" | "ArrowDown",
  history: readonly HistoryEntry[],
  value: string,
  recalled: string | null,
): { text: string; recalled: string | null } | null {
  const at = history.findIndex((entry) => entry.id === recalled);
  const counted = at >= 0 && history[at].text === value;
  if (!counted) {
    if (key === "ArrowDown" || value.trim() !== "" || history.length === 0) return null;
    const newest = history[history.length - 1];
    return { text: newest.text, recalled: newest.id };
  }
  if (key === "ArrowUp") {
    if (at === 0) return null;
    return { text: history[at - 1].text, recalled: history[at - 1].id };
  }
  if (at === history.length - 1) return { text: "", recalled: null };
  return { text: history[at + 1].text, recalled: history[at + 1].id };
}
