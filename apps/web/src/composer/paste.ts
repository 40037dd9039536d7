// Pasting text into the composer: Markdown copied from a reply comes back as its source, prose becomes
// paragraphs, and code becomes a code block whose language is taken from the clipboard's hints or
// guessed once the block is in place. Pictures, files and very long texts never reach this: the chat
// view takes them first.

import { Fragment, Slice, type Node as PmNode } from "@tiptap/pm/model";
import { TextSelection } from "@tiptap/pm/state";
import type { EditorView } from "@tiptap/pm/view";
import { guessLanguage } from "../code/guess";
import { looksLikeLog } from "../code/languages";
import { commands } from "../ipc/commands";
import { markdownFromClipboardHtml } from "../markdown/clipboard";

const editorModes: Record<string, string | null> = {
  typescriptreact: "tsx",
  javascriptreact: "jsx",
  shellscript: "bash",
  jsonc: "json",
  makefile: "make",
  plaintext: null,
};
const classAliases: Record<string, string> = { js: "javascript", ts: "typescript", py: "python", rs: "rust", sh: "bash", shell: "bash", yml: "yaml" };

/** The language named by a code editor's clipboard data ("vscode-editor-data" and the like), or null. */
export function editorDataLanguage(data: string | null | undefined): string | null {
  if (!data) return null;
  try {
    const mode: unknown = (JSON.parse(data) as { mode?: unknown } | null)?.mode;
    if (typeof mode !== "string" || mode === "") return null;
    return mode in editorModes ? editorModes[mode] : mode;
  } catch {
    return null;
  }
}

/** The language of the first class of the form language-X, lang-X or highlight-source-X, or null. */
export function htmlClassLanguage(html: string): string | null {
  for (const attribute of html.matchAll(/\bclass\s*=\s*(?:"([^"]*)"|'([^']*)')/gi)) {
    for (const name of (attribute[1] ?? attribute[2]).split(/\s+/)) {
      const found = /^(?:language|lang|highlight-source)-(.+)$/i.exec(name);
      if (found) {
        const language = found[1].toLowerCase();
        return classAliases[language] ?? language;
      }
    }
  }
  return null;
}

/** HTML of code copied from an editor or a page's code box, rather than of a document. */
export function htmlLooksLikeCode(html: string): boolean {
  if (/<(?:p|h[1-6]|li|table|blockquote)[\s>/]/i.test(html)) return false;
  return /<pre[\s>]/i.test(html) || /monospace/i.test(html) || /white-space:\s*pre/i.test(html);
}

const indentedListItem = /^\s+(?:[-*+]|\d+[.)])\s/;
const proseCharacter = /[\p{L}\p{N}\s.,!?'"’“”:()\-–—/_]/u;

function codeLikeLine(line: string): boolean {
  const trimmed = line.trim();
  // Columns lined up with runs of spaces; two spaces after a sentence's end are still prose.
  if (/[^\s.!?] {2,}\S/.test(trimmed)) return true;
  const plain = trimmed
    .replace(/^#{1,6}\s+/, "")
    .replace(/^>\s?/, "")
    .replace(/^(?:[-*+]|\d+[.)])\s+/, "")
    .replace(/^\[[ xX]\]\s+/, "")
    .replace(/\*\*|__|~~/g, "")
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/`[^`]*`/g, "");
  const characters = [...plain];
  if (!characters.length) return false;
  const prose = characters.filter((character) => proseCharacter.test(character)).length;
  return prose / characters.length < 0.97;
}

/** Whether pasted text reads as prose (paragraphs) rather than code. */
export function readsAsProse(text: string): boolean {
  if (looksLikeLog(text)) return false;
  const lines = text.split("\n").filter((line) => line.trim() !== "");
  if (lines.some((line) => (/^\s/.test(line) && !indentedListItem.test(line)) || /^(?:#!|\/\/|\/\*)/.test(line))) return false;
  return lines.filter(codeLikeLine).length < lines.length / 2;
}

/**
 * Markdown whose formulas survive the editor's Markdown reading: between "$$" markers outside fenced
 * code, a backslash before ASCII punctuation is doubled, since the reading would take it as an escape
 * and drop it ("\{" would lose its backslash).
 */
export function keepTexEscapes(markdown: string): string {
  let fence: { character: string; length: number } | null = null;
  let inMath = false;
  return markdown
    .split("\n")
    .map((line) => {
      if (fence) {
        const closing = /^ {0,3}(`{3,}|~{3,})\s*$/.exec(line);
        if (closing && closing[1][0] === fence.character && closing[1].length >= fence.length) fence = null;
        return line;
      }
      if (!inMath) {
        const opening = /^ {0,3}(`{3,}|~{3,})/.exec(line);
        if (opening) {
          fence = { character: opening[1][0], length: opening[1].length };
          return line;
        }
      }
      let out = "";
      for (let at = 0; at < line.length; at++) {
        if (line.startsWith("$$", at)) {
          inMath = !inMath;
          out += "$$";
          at++;
          continue;
        }
        const character = line[at];
        out += inMath && character === "\\" && /[!-/:-@[-`{-~]/.test(line[at + 1] ?? "") ? "\\\\" : character;
      }
      return out;
    })
    .join("\n");
}

export type PasteDecision =
  | { kind: "markdown"; markdown: string }
  | { kind: "text"; text: string }
  | { kind: "paragraphs"; paragraphs: string[][] }
  | { kind: "code"; text: string; language: string | null };

export interface PastedData {
  text: string;
  html: string;
  /** The "vscode-editor-data" flavour. */
  editorData: string;
  inCode: boolean;
}

/** What a paste of text puts into the composer; null leaves it to the editor's own paste. */
export function pasteDecision({ text: raw, html, editorData, inCode }: PastedData): PasteDecision | null {
  if (html.includes("data-pm-slice")) return null;
  const text = raw.replace(/\r\n?/g, "\n").replace(/\n+$/, "");
  if (text === "") return { kind: "text", text: "" };
  const markdown = markdownFromClipboardHtml(html);
  if (markdown !== null && !inCode) return { kind: "markdown", markdown: keepTexEscapes(markdown) };
  if (inCode || !text.includes("\n")) return { kind: "text", text };
  const hint = editorDataLanguage(editorData) ?? htmlClassLanguage(html);
  if ((html !== "" && !htmlLooksLikeCode(html)) || (!hint && readsAsProse(text)))
    return { kind: "paragraphs", paragraphs: text.split(/\n{2,}/).map((paragraph) => paragraph.split("\n")) };
  return { kind: "code", text, language: hint };
}

export interface PasteServices {
  /** The custom clipboard data of a code editor, read through the shell. */
  editorData: () => Promise<string | null>;
  guess: (text: string) => Promise<string | null>;
}

const services: PasteServices = { editorData: () => commands.clipboardEditorData(), guess: guessLanguage };

/** Gives the first code block without a language whose text is `text` the language `language`. */
function labelCodeBlock(view: EditorView, text: string, language: string): void {
  let found: number | null = null;
  view.state.doc.descendants((node, pos) => {
    if (found !== null) return false;
    if (node.type.name === "codeBlock" && !node.attrs.language && node.textContent === text) found = pos;
    return found === null;
  });
  if (found !== null) view.dispatch(view.state.tr.setNodeAttribute(found, "language", language));
}

async function guessLater(view: EditorView, text: string, given: PasteServices): Promise<void> {
  const fromEditor = editorDataLanguage(await given.editorData().catch(() => null));
  const language = fromEditor ?? (await given.guess(text));
  if (language && !view.isDestroyed) labelCodeBlock(view, text, language);
}

function insertParagraphs(view: EditorView, paragraphs: string[][]): void {
  const { schema } = view.state;
  const nodes: PmNode[] = paragraphs.map((lines) => {
    const inline: PmNode[] = [];
    lines.forEach((line, index) => {
      if (index > 0) inline.push(schema.nodes.hardBreak.create());
      if (line) inline.push(schema.text(line));
    });
    return schema.nodes.paragraph.create(null, inline);
  });
  // Open on both sides, so the first and last paragraphs merge with the one around the cursor.
  view.dispatch(view.state.tr.replaceSelection(new Slice(Fragment.from(nodes), 1, 1)).scrollIntoView());
}

function insertCodeBlock(view: EditorView, text: string, language: string | null): void {
  const { schema } = view.state;
  const block = schema.nodes.codeBlock.create({ language }, schema.text(text));
  const tr = view.state.tr.replaceSelectionWith(block);
  // Where the block landed: the insertion may have moved it out of the paragraph around the cursor.
  const near = tr.mapping.map(view.state.selection.from, -1);
  let at = -1;
  let after = -1;
  tr.doc.descendants((node, pos) => {
    if (node.type === block.type && node.textContent === text && (at < 0 || Math.abs(pos - near) < Math.abs(at - near))) {
      at = pos;
      after = pos + node.nodeSize;
    }
    return node.isBlock && !node.isTextblock;
  });
  if (after < 0) return view.dispatch(tr.scrollIntoView());
  // The cursor goes below the block, into a paragraph.
  const next = tr.doc.resolve(after).nodeAfter;
  if (!next?.isTextblock) tr.insert(after, schema.nodes.paragraph.create());
  tr.setSelection(TextSelection.near(tr.doc.resolve(after + 1)));
  view.dispatch(tr.scrollIntoView());
}

/** The composer's paste of text; true when it was handled here. */
export function pasteIntoComposer(view: EditorView, event: ClipboardEvent, insertMarkdown: (markdown: string) => void, given: PasteServices = services): boolean {
  const data = event.clipboardData;
  if (!data) return false;
  const decision = pasteDecision({
    text: data.getData("text/plain"),
    html: data.getData("text/html"),
    editorData: data.getData("vscode-editor-data"),
    inCode: !!view.state.selection.$from.parent.type.spec.code,
  });
  if (!decision) return false;
  switch (decision.kind) {
    case "markdown":
      insertMarkdown(decision.markdown);
      break;
    case "text":
      if (decision.text) view.dispatch(view.state.tr.insertText(decision.text).scrollIntoView());
      break;
    case "paragraphs":
      insertParagraphs(view, decision.paragraphs);
      break;
    case "code":
      insertCodeBlock(view, decision.text, decision.language);
      if (!decision.language) void guessLater(view, decision.text, given);
      break;
  }
  return true;
}
