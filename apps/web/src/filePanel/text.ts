// The file panel's reading of texts: unified diffs into rows, the counts its tabs show, and how wide the
// code and diff views must be. Kept free of React so the rules can be checked on their own.

export type DiffRow =
  | { kind: "hunk"; text: string }
  | { kind: "add"; newLine: number; text: string }
  | { kind: "del"; oldLine: number; text: string }
  | { kind: "context"; oldLine: number; newLine: number; text: string };

// Git writes the enclosing function after the closing "@@" ("@@ -1,3 +1,4 @@ fn main"); the header is a
// header whatever follows it.
const hunkHeader = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@(?:$|[ \t])/;

/**
 * The rows of a unified diff. A hunk holds exactly the lines its header counts, so "+" and "-" lines are
 * read only inside one: a removed line "-- note" shows as "--- note" and is a row, while the "---" and
 * "+++" header of a following file, outside every hunk, is not.
 */
export function parseDiff(text: string): DiffRow[] {
  const rows: DiffRow[] = [];
  let oldLine = 0;
  let newLine = 0;
  let oldLeft = 0;
  let newLeft = 0;
  for (const raw of text.split("\n")) {
    const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
    const header = hunkHeader.exec(line);
    // No row of a hunk starts with "@@", so a header always starts a new hunk, even after a short one.
    if (header) {
      oldLine = Number(header[1]);
      newLine = Number(header[3]);
      oldLeft = header[2] === undefined ? 1 : Number(header[2]);
      newLeft = header[4] === undefined ? 1 : Number(header[4]);
      rows.push({ kind: "hunk", text: line });
      continue;
    }
    if (oldLeft <= 0 && newLeft <= 0) continue;
    const sign = line[0];
    if (sign === "+" && newLeft > 0) {
      rows.push({ kind: "add", newLine, text: line.slice(1) });
      newLine++;
      newLeft--;
    } else if (sign === "-" && oldLeft > 0) {
      rows.push({ kind: "del", oldLine, text: line.slice(1) });
      oldLine++;
      oldLeft--;
    } else if (sign === " " && oldLeft > 0 && newLeft > 0) {
      rows.push({ kind: "context", oldLine, newLine, text: line.slice(1) });
      oldLine++;
      newLine++;
      oldLeft--;
      newLeft--;
    }
    // Anything else ("\ No newline at end of file", a stray line) is not a row.
  }
  return rows;
}

/** Added and removed rows of a diff, file headers left out. */
export function changedRowCount(rows: readonly DiffRow[]): number {
  let count = 0;
  for (const row of rows) if (row.kind === "add" || row.kind === "del") count++;
  return count;
}

/** Lines of a text: none for "", and one trailing line break does not start a line. */
export function lineCount(text: string): number {
  if (text === "") return 0;
  let count = 1;
  for (let at = text.indexOf("\n"); at !== -1; at = text.indexOf("\n", at + 1)) count++;
  return text.endsWith("\n") ? count - 1 : count;
}

/** The lines of a text, counted as `lineCount` counts them; one pass, without copying the text first. */
export function splitLines(text: string): string[] {
  if (text === "") return [];
  const lines = text.split("\n");
  if (text.endsWith("\n")) lines.pop();
  return lines;
}

/**
 * Where each line of a text starts, and one more entry one past the end of the last line's break: line `i`
 * is `text.slice(starts[i], starts[i + 1] - 1)`. A long file is shown from this index without making a
 * string of each of its lines first.
 */
export function lineStarts(text: string): Uint32Array {
  const count = lineCount(text);
  const starts = new Uint32Array(count + 1);
  let at = 0;
  for (let line = 1; line < count; line++) {
    at = text.indexOf("\n", at) + 1;
    starts[line] = at;
  }
  starts[count] = count === 0 ? 0 : text.endsWith("\n") ? text.length : text.length + 1;
  return starts;
}

/** Line `index` of a text by its line starts. */
export function lineAt(text: string, starts: Uint32Array, index: number): string {
  return text.slice(starts[index], starts[index + 1] - 1);
}

/** The widest line as drawn, read through the line starts. */
export function widestLine(text: string, starts: Uint32Array): number {
  let most = 0;
  for (let index = 0; index + 1 < starts.length; index++) {
    const length = starts[index + 1] - starts[index] - 1;
    // Only a line long enough to win needs its tabs counted.
    if (length * 2 > most) most = Math.max(most, drawnWidth(lineAt(text, starts, index)));
  }
  return most;
}

/** A line's width in characters as the views draw it: a tab takes two. */
export function drawnWidth(text: string): number {
  let tabs = 0;
  for (let at = text.indexOf("\t"); at !== -1; at = text.indexOf("\t", at + 1)) tabs++;
  return text.length + tabs;
}

function widest(texts: Iterable<string>): number {
  let most = 0;
  for (const text of texts) {
    // Only a line long enough to win needs its tabs counted.
    if (text.length * 2 <= most) continue;
    most = Math.max(most, drawnWidth(text));
  }
  return most;
}

/** The code view's least width: the panel, or the widest line (in drawn characters) and its 48 px number column. */
export function codeViewWidth(widestCharacters: number): string {
  return `max(100%, calc(${widestCharacters}ch + 48px))`;
}

/** The diff view's least width: the panel, the longest text with its 116 px of columns, or the longest hunk header and 32 px. */
export function diffViewWidth(rows: readonly DiffRow[]): string {
  const texts = rows.filter((row) => row.kind !== "hunk").map((row) => row.text);
  const headers = rows.filter((row) => row.kind === "hunk").map((row) => row.text);
  return `max(100%, calc(${widest(texts)}ch + 116px), calc(${widest(headers)}ch + 32px))`;
}

export type PanelTab = "plan" | "code" | "diff";

/** The tab the panel starts on: the one asked for, else Code with a path and Plan without; only Plan without a path. */
export function firstTab(path: string | null, asked: PanelTab | null): PanelTab {
  if (path === null) return "plan";
  return asked ?? "code";
}

/** Rows are drawn in blocks of this many, each skipped by layout while off screen. */
export const blockRows = 200;

/** Slices of `blockRows` items. */
export function blocks<T>(items: readonly T[]): T[][] {
  const out: T[][] = [];
  for (let at = 0; at < items.length; at += blockRows) out.push(items.slice(at, at + blockRows));
  return out;
}
