// Copying and quoting from the transcript: clean plain text for the clipboard (paragraph breaks, table
// tabs, the sources of maths and artifacts, no buttons or headers) beside the Markdown-tagged HTML, and
// Markdown quote lines.

import { selectionToMarkdown } from "../markdown/clipboard";

const blockTags = new Set(["P", "H1", "H2", "H3", "H4", "H5", "H6", "UL", "OL", "LI", "BLOCKQUOTE", "PRE", "HR", "TABLE", "TR", "DIV", "SECTION"]);
const paragraphTags = new Set(["P", "H1", "H2", "H3", "H4", "H5", "H6", "PRE", "BLOCKQUOTE", "TABLE"]);

function isEditable(node: Node | null): boolean {
  const element = node instanceof Element ? node : node?.parentElement;
  return !!element?.closest('[contenteditable="true"], input, textarea');
}

/** The selection's one range inside the transcript, outside editable fields and code; else null. */
export function transcriptSelection(root: Element): Range | null {
  const selection = root.ownerDocument.getSelection();
  if (!selection || selection.isCollapsed || selection.rangeCount !== 1) return null;
  const range = selection.getRangeAt(0);
  const ancestor = range.commonAncestorContainer;
  const element = ancestor instanceof Element ? ancestor : ancestor.parentElement;
  if (!element || !root.contains(element)) return null;
  if (isEditable(element) || element.closest("pre, [data-code]")) return null;
  return range;
}

function isExcluded(element: Element): boolean {
  if (element.hasAttribute("data-text-exclude") || element.tagName === "BUTTON" || element.classList.contains("sr-only")) return true;
  if ((element as HTMLElement).hidden) return true;
  const style = element.ownerDocument.defaultView?.getComputedStyle(element);
  return style?.display === "none";
}

function isParagraph(element: Element | null): boolean {
  if (!element) return false;
  if (paragraphTags.has(element.tagName)) return true;
  if (element.hasAttribute("data-artifact") || element.hasAttribute("data-code") || element.classList.contains("katex-display")) return true;
  return (element.tagName === "UL" || element.tagName === "OL") && !element.parentElement?.closest("li");
}

function blockOf(node: Node): Element | null {
  for (let element = node instanceof Element ? node : node.parentElement; element; element = element.parentElement) {
    if (blockTags.has(element.tagName)) return element;
  }
  return null;
}

const cellOf = (node: Node) => (node instanceof Element ? node : node.parentElement)?.closest("td, th") ?? null;

function separator(previous: Element | null, next: Element | null): string {
  if (!previous || !next || isParagraph(previous) || isParagraph(next)) return "\n\n";
  for (let ancestor = previous.parentElement; ancestor; ancestor = ancestor.parentElement) {
    if (!ancestor.contains(next)) continue;
    const childToward = (target: Element) => {
      let child: Element = target;
      while (child.parentElement && child.parentElement !== ancestor) child = child.parentElement;
      return child;
    };
    return isParagraph(childToward(previous)) || isParagraph(childToward(next)) ? "\n\n" : "\n";
  }
  return "\n\n";
}

export function extractText(root: Element, range: Range): string {
  const whiteSpace = new Map<Element, boolean>();
  const keepsSpace = (element: Element | null) => {
    if (!element) return false;
    let keep = whiteSpace.get(element);
    if (keep === undefined) {
      const value = element.ownerDocument.defaultView?.getComputedStyle(element).whiteSpace ?? "";
      keep = value.startsWith("pre") || value === "break-spaces";
      whiteSpace.set(element, keep);
    }
    return keep;
  };
  let out = "";
  let lastBlock: Element | null = null;
  let lastCell: Element | null = null;
  let started = false;
  const append = (piece: string, block: Element | null, cell: Element | null, collapsible: boolean) => {
    if (started && block !== lastBlock) {
      out = out.replace(/ +$/, "") + separator(lastBlock, block);
    } else if (started && cell !== lastCell) {
      out = out.replace(/ +$/, "") + "\t";
    }
    if (collapsible && (out === "" || /[\n\t ]$/.test(out)) && piece.startsWith(" ")) piece = piece.slice(1);
    out += piece;
    started = true;
    lastBlock = block;
    lastCell = cell;
  };
  const walk = (node: Node) => {
    if (!range.intersectsNode(node)) return;
    if (node instanceof Element) {
      if (isExcluded(node)) return;
      const source = node.getAttribute("data-tex") ?? node.getAttribute("data-artifact-source");
      if (source !== null && node.closest(".selectable")) {
        const ownBlock = node.hasAttribute("data-artifact") || node.classList.contains("katex-display");
        append(source, ownBlock ? node : blockOf(node), cellOf(node), false);
        return;
      }
      node.childNodes.forEach(walk);
      return;
    }
    if (node.nodeType !== Node.TEXT_NODE || !node.parentElement?.closest(".selectable")) return;
    let text = node.textContent ?? "";
    if (node === range.endContainer) text = text.slice(0, range.endOffset);
    if (node === range.startContainer) text = text.slice(range.startOffset);
    const collapsible = !keepsSpace(node.parentElement);
    if (collapsible) {
      text = text.replace(/[ \t\n\f\r]+/g, " ");
      const block = blockOf(node);
      if (text === " " && block !== lastBlock) return;
    }
    if (text === "") return;
    append(text, blockOf(node), cellOf(node), collapsible);
  };
  walk(root);
  return out.trim();
}

/** The transcript's copy handler: clean plain text, and the selection's Markdown in its HTML. */
export function copySelection(root: Element, event: ClipboardEvent): void {
  if (isEditable(event.target as Node | null)) return;
  const range = transcriptSelection(root);
  if (!range || !event.clipboardData) return;
  const text = extractText(root, range);
  if (!text) return;
  event.preventDefault();
  event.clipboardData.setData("text/plain", text);
  const markdown = selectionToMarkdown(range);
  if (markdown) event.clipboardData.setData("text/html", markdown.html);
}

/** The selection as Markdown quote lines, or null. */
export function quoteLines(root: Element): string[] | null {
  const range = transcriptSelection(root);
  if (!range) return null;
  const text = (selectionToMarkdown(range)?.markdown ?? extractText(root, range)).trim();
  if (!text) return null;
  return text.split("\n").map((line) => (line === "" ? ">" : `> ${line}`));
}
