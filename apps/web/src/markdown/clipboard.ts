// Rendered Markdown back to its source, for the clipboard. A selection copied out of a message gives the
// Markdown it was drawn from (formulas, code, lists and tables written back), and the copied HTML carries
// that Markdown in an attribute, so that pasting it into the composer restores the source exactly.

/** The attribute of the copied HTML's outer `div` that holds the Markdown source. */
export const markdownTag = "data-quorbelin-markdown";

const htmlNamespace = "http://www.w3.org/1999/xhtml";
const blockTags = new Set(["P", "H1", "H2", "H3", "H4", "H5", "H6", "UL", "OL", "LI", "BLOCKQUOTE", "PRE", "HR", "TABLE", "DIV"]);
// Selections inside these are written as inline Markdown rather than as blocks.
const inlineContainers = new Set(["P", "H1", "H2", "H3", "H4", "H5", "H6", "LI", "SPAN", "STRONG", "EM", "A", "CODE", "DEL"]);

const isElement = (node: Node): node is Element => node.nodeType === Node.ELEMENT_NODE;
const isHtml = (element: Element) => element.namespaceURI === htmlNamespace;
const isExcluded = (element: Element) => element.hasAttribute("data-text-exclude") || element.classList.contains("sr-only");
const isBlock = (node: Node) => isElement(node) && (blockTags.has(node.tagName) || node.classList.contains("katex-display"));

/** The longest run of backticks in `text`, counting only runs of at least `minimum`. */
function longestBackticks(text: string, minimum = 1): number {
  let longest = 0;
  for (const run of text.match(/`+/g) ?? []) if (run.length >= minimum) longest = Math.max(longest, run.length);
  return longest;
}

/**
 * A link destination that reads back as the same link: spaces, angle brackets and parentheses are
 * percent-encoded, since any of them ends or breaks "[text](destination)" (a Wikipedia address ending in
 * "_(film)" would otherwise lose its closing parenthesis).
 */
export function linkDestination(href: string): string {
  return href.replace(/[ <>()]/g, (character) => `%${character.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0")}`);
}

function codeSpan(text: string): string {
  const fence = "`".repeat(longestBackticks(text) + 1);
  return fence.length > 1 ? `${fence} ${text} ${fence}` : `\`${text}\``;
}

/** A fenced code block whose fence is longer than any run of three or more backticks in the code. */
export function fencedCode(code: string, language: string): string {
  const fence = "`".repeat(Math.max(3, longestBackticks(code, 3) + 1));
  return `${fence}${language}\n${code}\n${fence}`;
}

function texMarkdown(element: Element): string {
  const tex = element.getAttribute("data-tex") ?? "";
  return element.classList.contains("katex-display") ? `$$\n${tex}\n$$` : `$$${tex}$$`;
}

export function inlineMarkdown(nodes: Iterable<Node>): string {
  let out = "";
  for (const node of nodes) {
    if (node.nodeType === Node.TEXT_NODE) {
      out += node.textContent ?? "";
      continue;
    }
    if (!isElement(node) || !isHtml(node) || isExcluded(node)) continue;
    if (node.hasAttribute("data-tex")) {
      out += texMarkdown(node);
      continue;
    }
    const content = () => inlineMarkdown(node.childNodes);
    switch (node.tagName) {
      case "STRONG":
      case "B":
        out += `**${content()}**`;
        break;
      case "EM":
      case "I":
        out += `*${content()}*`;
        break;
      case "DEL":
      case "S":
        out += `~~${content()}~~`;
        break;
      case "CODE":
        out += codeSpan(node.textContent ?? "");
        break;
      case "A": {
        const href = node.getAttribute("href");
        out += href ? `[${content()}](${linkDestination(href)})` : content();
        break;
      }
      case "BR":
        out += "  \n";
        break;
      case "INPUT":
      case "BUTTON":
        break;
      default:
        out += content();
    }
  }
  return out;
}

export function blocksMarkdown(nodes: Iterable<Node>, separator = "\n\n"): string {
  const pieces: string[] = [];
  let run: Node[] = [];
  const flush = () => {
    const text = inlineMarkdown(run).trim();
    if (text) pieces.push(text);
    run = [];
  };
  for (const node of nodes) {
    if (!isBlock(node)) {
      run.push(node);
      continue;
    }
    flush();
    const text = blockMarkdown(node as Element);
    if (text.trim()) pieces.push(text);
  }
  flush();
  return pieces.join(separator);
}

const withoutFinalBreak = (text: string) => text.replace(/\n$/, "");
const childElements = (element: Element, tag: string) => [...element.children].filter((child) => child.tagName === tag);

function listMarkdown(list: Element): string {
  const items = childElements(list, "LI");
  const loose = items.some((item) => childElements(item, "P").length > 0);
  const ordered = list.tagName === "OL";
  const start = Number.parseInt(list.getAttribute("start") ?? "1", 10);
  let number = Number.isFinite(start) ? start : 1;
  return items
    .map((item) => {
      const marker = ordered ? `${number++}. ` : "- ";
      const box = [...item.children].find((child) => child.tagName === "INPUT" && (child as HTMLInputElement).type === "checkbox") as HTMLInputElement | undefined;
      const task = box ? (box.checked || box.hasAttribute("checked") ? "[x] " : "[ ] ") : "";
      const indent = " ".repeat(marker.length);
      const lines = blocksMarkdown(item.childNodes, loose ? "\n\n" : "\n").split("\n");
      return marker + task + lines.map((line, index) => (index === 0 || line === "" ? line : indent + line)).join("\n");
    })
    .join(loose ? "\n\n" : "\n");
}

function tableMarkdown(element: Element): string {
  const rows = element.tagName === "TR" ? [element] : [...element.querySelectorAll("tr")];
  if (!rows.length) return "";
  const cellsOf = (row: Element) => [...row.children].filter((cell) => cell.tagName === "TD" || cell.tagName === "TH");
  const lines = rows.map((row) => `| ${cellsOf(row).map((cell) => inlineMarkdown(cell.childNodes).trim().replaceAll("|", "\\|")).join(" | ")} |`);
  lines.splice(1, 0, `|${" --- |".repeat(cellsOf(rows[0]).length)}`);
  return lines.join("\n");
}

export function blockMarkdown(element: Element): string {
  if (isExcluded(element)) return "";
  if (element.hasAttribute("data-tex")) return inlineMarkdown([element]);
  if (element.hasAttribute("data-code")) return fencedCode(withoutFinalBreak(element.querySelector("pre")?.textContent ?? ""), element.getAttribute("data-code") ?? "");
  if (element.hasAttribute("data-artifact")) return fencedCode(element.getAttribute("data-artifact-source") ?? "", element.getAttribute("data-artifact") ?? "");
  switch (element.tagName) {
    case "P":
      return inlineMarkdown(element.childNodes).trim();
    case "H1":
    case "H2":
    case "H3":
    case "H4":
    case "H5":
    case "H6": {
      const depth = Number.parseInt(element.getAttribute("data-depth") ?? element.tagName.slice(1), 10);
      return `${"#".repeat(depth)} ${inlineMarkdown(element.childNodes).trim()}`;
    }
    case "UL":
    case "OL":
      return listMarkdown(element);
    case "LI":
      return blocksMarkdown(element.childNodes);
    case "BLOCKQUOTE":
      return blocksMarkdown(element.childNodes)
        .split("\n")
        .map((line) => (line === "" ? ">" : `> ${line}`))
        .join("\n");
    case "PRE":
      return `\`\`\`\n${withoutFinalBreak(element.textContent ?? "")}\n\`\`\``;
    case "HR":
      return "---";
    case "TABLE":
    case "THEAD":
    case "TBODY":
    case "TR":
      return tableMarkdown(element);
    default:
      return blocksMarkdown(element.childNodes);
  }
}

/** The HTML to copy: a `div` tagged with the Markdown around the copied content. */
function tagged(markdown: string, content: Element): string {
  const wrapper = content.ownerDocument.createElement("div");
  wrapper.setAttribute(markdownTag, markdown);
  const shell = wrapper.outerHTML;
  return shell.slice(0, -"</div>".length) + content.outerHTML + "</div>";
}

/** Whether a range boundary leaves nothing of `container` before it ("start") or after it ("end"). */
function atEdge(node: Node, offset: number, container: Node, edge: "start" | "end"): boolean {
  let current = node;
  let at = offset;
  for (;;) {
    const length = current.nodeType === Node.ELEMENT_NODE || current.nodeType === Node.DOCUMENT_FRAGMENT_NODE ? current.childNodes.length : (current.textContent ?? "").length;
    if (at !== (edge === "start" ? 0 : length)) return false;
    if (current === container) return true;
    const parent = current.parentNode;
    if (!parent) return false;
    at = Array.prototype.indexOf.call(parent.childNodes, current) + (edge === "start" ? 0 : 1);
    current = parent;
  }
}

/** The Markdown of a selection inside a rendered message and the HTML to copy with it; null elsewhere. */
export function selectionToMarkdown(range: Range): { markdown: string; html: string } | null {
  const ancestor = range.commonAncestorContainer;
  const container = isElement(ancestor) ? ancestor : ancestor.parentElement;
  if (!container?.closest("[data-markdown]")) return null;
  const formula = container.closest("[data-tex]");
  if (formula) return { markdown: inlineMarkdown([formula]), html: tagged(inlineMarkdown([formula]), formula) };

  // A selection of all of an element's content (a whole reply, a whole list) reads the page itself;
  // anything less reads a copy of the selected part. Copying a long reply costs little either way.
  const whole = atEdge(range.startContainer, range.startOffset, container, "start") && atEdge(range.endContainer, range.endOffset, container, "end");
  let copy = container;
  if (!whole) {
    copy = container.cloneNode(false) as Element;
    copy.append(range.cloneContents());
  }
  const children = [...copy.childNodes];
  const frames = children.filter((child) => isElement(child) && child.hasAttribute("data-code")) as Element[];
  if (frames.length && children.every((child) => frames.includes(child as Element) || (child.nodeType === Node.TEXT_NODE && !child.textContent?.trim()))) {
    const code = frames.map((frame) => withoutFinalBreak(frame.querySelector("pre")?.textContent ?? "")).join("\n\n");
    const pre = copy.ownerDocument.createElement("pre");
    pre.textContent = code;
    return { markdown: code, html: pre.outerHTML };
  }
  const markdown = inlineContainers.has(container.tagName) ? inlineMarkdown(copy.childNodes) : blockMarkdown(copy);
  if (!markdown.trim()) return null;
  return { markdown, html: tagged(markdown, copy) };
}

/** The Markdown carried by copied HTML, or null when it carries none. */
export function markdownFromClipboardHtml(html: string): string | null {
  if (!html.includes(markdownTag)) return null;
  const parsed = new DOMParser().parseFromString(html, "text/html");
  return parsed.querySelector(`[${markdownTag}]`)?.getAttribute(markdownTag) ?? null;
}
