// The file panel's colouring worker: Shiki with the interface's grammars, off the page's thread, for files
// too long to colour while the panel opens.

import { highlightToLines, loadLanguage } from "../code/highlight";
import type { ColourAnswer, ColourRequest } from "./colouring";

// The answer goes back in parts of this many lines: each part is read on the page's thread when it
// arrives, and small parts keep each of those reads short.
const partLines = 200;

self.onmessage = async (event: MessageEvent<ColourRequest>) => {
  const { id, lines, grammar } = event.data;
  const post = (answer: ColourAnswer) => (self as unknown as Worker).postMessage(answer);
  let html: string[] | null;
  try {
    const language = await loadLanguage(grammar);
    html = language ? highlightToLines(lines.join("\n"), language) : null;
  } catch {
    html = null;
  }
  if (!html) return post({ id, at: 0, lines: null, last: true });
  for (let at = 0; at < html.length || at === 0; at += partLines) {
    post({ id, at, lines: html.slice(at, at + partLines), last: at + partLines >= html.length });
  }
};
