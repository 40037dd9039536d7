// What a plan card derives from the plan's Markdown: its title, the body shown under the title, whether it
// folds, the preview shown while folded, the file name it saves under and the text it copies and saves;
// and the card's two actions, copying the plan and saving it as a Markdown file.

import { useState } from "react";
import { copyToClipboard } from "../artifacts/copy";
import { commands } from "../ipc";
import { errorText } from "../shared/format";
import { useMountedTimer } from "../shared/hooks";
import { save } from "../shell";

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

/**
 * Copying the plan ("copied" for 1,500 ms) and saving it where the save dialog says; cancelling the dialog
 * does nothing, and a copy or save that fails says why, so the person does not believe it done.
 */
export function usePlanActions(markdown: string) {
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { mounted, after } = useMountedTimer();
  const copy = () => {
    setError(null);
    copyToClipboard(planFileText(markdown)).then(
      () => {
        if (!mounted.current) return;
        setCopied(true);
        after(1500, () => setCopied(false));
      },
      (failure: unknown) => mounted.current && setError(`Could not copy the plan: ${errorText(failure)}`),
    );
  };
  const download = async () => {
    setError(null);
    try {
      const path = await save({ defaultPath: planFileName(markdown), filters: [{ name: "Markdown", extensions: ["md"] }] });
      if (!path) return;
      await commands.saveTextFile(path, planFileText(markdown));
    } catch (failure) {
      if (mounted.current) setError(`Could not save the plan: ${errorText(failure)}`);
    }
  };
  return { copied, error, copy, download };
}
