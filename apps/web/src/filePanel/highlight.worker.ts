// The file panel's colouring worker: Shiki with the interface's grammars, off the page's thread, for files
// too long to colour while the panel opens.

import { highlightToLines, resolveLanguage } from "../code/highlight";
import type { ColourAnswer, ColourRequest } from "./colouring";

self.onmessage = (event: MessageEvent<ColourRequest>) => {
  const { id, lines, grammar } = event.data;
  let answer: ColourAnswer;
  try {
    const language = resolveLanguage(grammar);
    answer = { id, lines: language ? highlightToLines(lines.join("\n"), language) : null };
  } catch {
    answer = { id, lines: null };
  }
  (self as unknown as Worker).postMessage(answer);
};
