// The Markdown look of the composer's plain lines: the person's markers stay in the text and are only
// coloured, headings and quotes get a line style.

import { Extension } from "@tiptap/core";
import { blockDecorationPlugin, blockText, type BlockLook, type Span } from "./decorations";

interface InlineKind {
  pattern: RegExp;
  /** Length of the opening and closing marker of a match. */
  marker: (match: RegExpExecArray) => number;
  class: string;
}

const inlineKinds: InlineKind[] = [
  { pattern: /`[^`\n]+`/gu, marker: () => 1, class: "composer-md-code" },
  { pattern: /(\*\*|__)(\S(?:[^\n]*?\S)?)\1/gu, marker: () => 2, class: "composer-md-bold" },
  { pattern: /(?<![*\w])([*_])([^\s*_](?:[^\n]*?[^\s*_])?)\1(?![*\w])/gu, marker: () => 1, class: "composer-md-italic" },
  { pattern: /~~(\S(?:[^\n]*?\S)?)~~/gu, marker: () => 2, class: "composer-md-strike" },
];

/** The look of one paragraph from its text (inline atoms as U+FFFC). */
export function markdownLineLook(text: string): BlockLook {
  const spans: Span[] = [];
  let block: string | undefined;
  const heading = /^(#{1,3})(?:\s|$)/u.exec(text);
  if (heading) block = `composer-heading-${heading[1].length}`;
  else {
    const quote = /^> ?/u.exec(text);
    if (quote) {
      block = "composer-quote";
      spans.push({ from: 0, to: quote[0].length, class: "composer-quote-marker" });
    }
  }
  const code: [number, number][] = [];
  for (const kind of inlineKinds) {
    kind.pattern.lastIndex = 0;
    for (let match = kind.pattern.exec(text); match; match = kind.pattern.exec(text)) {
      const from = match.index;
      const to = from + match[0].length;
      if (kind.class === "composer-md-code") code.push([from, to]);
      else if (code.some(([a, b]) => from < b && a < to)) continue;
      const marker = kind.marker(match);
      spans.push(
        { from, to: from + marker, class: "composer-md-marker" },
        { from: from + marker, to: to - marker, class: kind.class },
        { from: to - marker, to, class: "composer-md-marker" },
      );
    }
  }
  return { block, spans };
}

/** Line decorations for every paragraph of the composer. */
export const MarkdownLine = Extension.create({
  name: "markdownLine",
  addProseMirrorPlugins: () => [blockDecorationPlugin("markdownLine", (node) => (node.type.name === "paragraph" ? markdownLineLook(blockText(node)) : null))],
});

type Token = { raw?: string; text?: string; tokens?: Token[] };

/** Incoming headings and quotes become the plain lines they were typed as, one paragraph per line. */
function linesReader(tokenName: string) {
  return Extension.create({
    name: `typedLines_${tokenName}`,
    markdownTokenName: tokenName,
    parseMarkdown: (token: Token, helpers) =>
      String(token.raw ?? "")
        .replace(/\n+$/u, "")
        .split("\n")
        .map((line) => helpers.createNode("paragraph", undefined, line ? [helpers.createTextNode(line)] : [])),
  });
}

/** Incoming emphasis keeps its markers as typed text around its content. */
function markersReader(tokenName: string, markers: (raw: string) => [string, string]) {
  return Extension.create({
    name: `typedMarkers_${tokenName}`,
    markdownTokenName: tokenName,
    parseMarkdown: (token: Token, helpers) => {
      const raw = String(token.raw ?? "");
      if (tokenName === "codespan" || !token.tokens?.length) return helpers.createTextNode(raw);
      const [open, close] = markers(raw);
      return [helpers.createTextNode(open), ...helpers.parseInline(token.tokens as never), helpers.createTextNode(close)];
    },
  });
}

/** Incoming links stay the text they were written as, their destination included. */
const linkReader = Extension.create({
  name: "typedLink",
  markdownTokenName: "link",
  parseMarkdown: (token: Token, helpers) => helpers.createTextNode(String(token.raw ?? "")),
});

/** The readers that keep incoming Markdown the text the person typed. */
export const TypedMarkdown = [
  linesReader("heading"),
  linesReader("blockquote"),
  markersReader("strong", (raw) => [raw.slice(0, 2), raw.slice(-2)]),
  markersReader("em", (raw) => [raw.slice(0, 1), raw.slice(-1)]),
  markersReader("del", (raw) => [/^~+/u.exec(raw)?.[0] ?? "~~", /~+$/u.exec(raw)?.[0] ?? "~~"]),
  markersReader("codespan", () => ["`", "`"]),
  linkReader,
];
