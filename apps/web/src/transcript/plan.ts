// What a plan card derives from the plan's Markdown: its title, the body shown under the title, whether it
// folds, the preview shown while folded, the file name it saves under and the text it copies and saves.

const headingLine = /^ {0,3}#{1,6} (.*)$/;

function headingText(line: string): string | null {
  const heading = headingLine.exec(line);
  return heading ? heading[1].trim() : null;
}

/** The plan's title: its first heading anywhere, or "Proposed plan". */
export function planTitle(markdown: string): string {
  for (const line of markdown.split("\n")) {
    const text = headingText(line);
    if (text !== null) return text;
  }
  return "Proposed plan";
}

/**
 * The body under the title: the heading that gives the title is not repeated, nor a "Summary" heading
 * straight under it, which would only say what the card already is.
 */
export function planBody(markdown: string): string {
  let lines = markdown.trim().split("\n");
  if (lines.length && headingText(lines[0]) !== null) lines = lines.slice(1);
  const first = lines.findIndex((line) => line.trim() !== "");
  if (first >= 0 && /^summary\s*$/i.test(headingText(lines[first]) ?? "")) lines.splice(first, 1);
  return lines.join("\n").trim();
}

/** A body of more than 900 characters or 20 lines folds. */
export function isLongPlan(body: string): boolean {
  return body.length > 900 || body.split("\n").length > 20;
}

/** What a folded plan shows: its first ten lines with text, then an ellipsis under an empty line. */
export function planPreview(body: string): string {
  return [...body.split("\n").filter((line) => line.trim() !== "").slice(0, 10), "", "..."].join("\n");
}

/** The file a plan saves to by default: its title made into a plain lower-case name. */
export function planFileName(markdown: string): string {
  const stem = planTitle(markdown)
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return `${stem || "plan"}.md`;
}

/** The plan as copied and saved: trailing white space gone and one final line break. */
export function planFileText(markdown: string): string {
  return `${markdown.trimEnd()}\n`;
}
