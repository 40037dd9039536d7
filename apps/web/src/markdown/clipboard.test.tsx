import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { copySelection, quoteLines } from "../transcript/selection";
import { blockMarkdown, fencedCode, inlineMarkdown, linkDestination, markdownFromClipboardHtml, selectionToMarkdown } from "./clipboard";
import { waitForMath } from "./math";
import { MarkdownView } from "./MarkdownView";

afterEach(() => {
  document.getSelection()?.removeAllRanges();
});

/** A reply's Markdown as the page draws it. */
async function rendered(text: string): Promise<HTMLElement> {
  const { container } = render(<MarkdownView text={text} />);
  await act(async () => {
    await waitForMath();
  });
  return container.querySelector("[data-markdown]")!;
}

function rangeOver(from: Node, to: Node = from): Range {
  const range = document.createRange();
  range.setStartBefore(from);
  range.setEndAfter(to);
  return range;
}

function select(range: Range) {
  const selection = document.getSelection()!;
  selection.removeAllRanges();
  selection.addRange(range);
}

describe("Markdown of a selection in a rendered reply", () => {
  it("gives a bold part of a paragraph between ** markers and tags the copied HTML with it", async () => {
    const view = await rendered("Make the **login race** go away, please.");
    const bold = view.querySelector("strong")!;
    // From inside the first word to the end of the bold part.
    const range = document.createRange();
    range.setStart(bold.previousSibling!, 5);
    range.setEndAfter(bold);
    const copied = selectionToMarkdown(range)!;
    expect(copied.markdown).toBe("the **login race**");
    expect(markdownFromClipboardHtml(copied.html)).toBe("the **login race**");
    expect(copied.html).toContain("<strong>login race</strong>");
  });

  // Whole replies copied back give their source: lists, tables, fences, maths and links survive.
  it.each<[string, string]>([
    ["a loose list from 3 with continuations indented by three spaces", "3. first\n\n   more of the first\n\n4. second"],
    ["a tight list with a task", "- [x] done\n- [ ] open"],
    ["a table cell with a pipe", "| a | b |\n| --- | --- |\n| x \\| y | 2 |"],
    ["a fence longer than the code's run of backticks", "Run:\n\n````js\nconst s = ```inner```;\n````"],
    ["inline code with a backtick", "Use `` a`b `` here."],
    ["a quote with a heading", "# Title\n\n> quoted\n>\n> more"],
    ["display and inline maths", "Area $$\\pi r^2$$ here.\n\n$$\n\\frac{a}{b}\n$$"],
    ["a link whose address ends in parentheses", "See [the film](https://en.wikipedia.org/wiki/Heat_%281995_film%29)."],
  ])("round-trips %s", async (_, source) => {
    const view = await rendered(source);
    expect(selectionToMarkdown(rangeOver(view.firstChild!, view.lastChild!))?.markdown).toBe(source);
    // Dragged from the first character to the last, the selection gives the same.
    const texts = document.createTreeWalker(view, NodeFilter.SHOW_TEXT);
    const first = texts.nextNode()!;
    let last = first;
    while (texts.nextNode()) last = texts.currentNode;
    const dragged = document.createRange();
    dragged.setStart(first, 0);
    dragged.setEnd(last, last.textContent!.length);
    expect(selectionToMarkdown(dragged)?.markdown).toBe(source);
  });

  it("gives bare code for whole code blocks and leaves selections outside replies alone", async () => {
    const view = await rendered("```python\nprint(1)\n```");
    const copied = selectionToMarkdown(rangeOver(view.querySelector("[data-code]")!))!;
    expect(copied).toEqual({ markdown: "print(1)", html: "<pre>print(1)</pre>" });
    const outside = document.createElement("p");
    outside.textContent = "plain";
    document.body.append(outside);
    expect(selectionToMarkdown(rangeOver(outside.firstChild!))).toBeNull();
  });

  it("gives a formula's source when the selection is inside it", async () => {
    const view = await rendered("Then $$\\{x\\}$$ holds.");
    const formula = view.querySelector("[data-tex]")!;
    const inner = formula.querySelector(".katex-html")?.firstChild ?? formula.firstChild!;
    expect(selectionToMarkdown(rangeOver(inner))?.markdown).toBe("$$\\{x\\}$$");
  });
});

describe("serialising rendered elements", () => {
  const element = (html: string) => {
    const holder = document.createElement("div");
    holder.innerHTML = html;
    return holder.firstElementChild!;
  };

  it.each<[string, string, string]>([
    ["a link destination with spaces, brackets and parentheses", '<p><a href="https://a.org/x (y) <z>">t</a></p>', "[t](https://a.org/x%20%28y%29%20%3Cz%3E)"],
    ["a hard break", "<p>a<br>b</p>", "a  \nb"],
    ["excluded and hidden text", '<p>a<span class="sr-only">hidden</span><button>Copy</button><span data-text-exclude="">x</span>b</p>', "ab"],
    ["a list starting at 10 with a nested list", "<ol start='10'><li>a<ul><li>b</li></ul></li></ol>", "10. a\n    - b"],
    ["an artifact as its source", '<div data-artifact="html" data-artifact-source="<p>x</p>"><iframe></iframe></div>', "```html\n<p>x</p>\n```"],
    ["a table without rows", "<table></table>", ""],
  ])("writes %s", (_, html, markdown) => {
    expect(blockMarkdown(element(html))).toBe(markdown);
  });

  it("makes fences and code spans longer than the code's own runs", () => {
    expect(fencedCode("a ```` b", "")).toBe("`````\na ```` b\n`````");
    expect(fencedCode("x `` y", "js")).toBe("```js\nx `` y\n```");
    expect(inlineMarkdown([element("<code>`</code>")])).toBe("`` ` ``");
    expect(linkDestination("https://en.wikipedia.org/wiki/Heat_(film)")).toBe("https://en.wikipedia.org/wiki/Heat_%28film%29");
  });
});

describe("the transcript's copy and quote", () => {
  it("puts plain text and the tagged Markdown on the clipboard, and quotes the Markdown", async () => {
    const view = await rendered("Keep **this** part.\n\n- one\n- two");
    const root = view.parentElement!;
    select(rangeOver(view.firstChild!, view.lastChild!));
    const data = new Map<string, string>();
    const event = { target: view, clipboardData: { setData: (type: string, value: string) => data.set(type, value) }, preventDefault: () => {} } as unknown as ClipboardEvent;
    copySelection(root, event);
    expect(data.get("text/plain")).toBe("Keep this part.\n\none\ntwo");
    expect(markdownFromClipboardHtml(data.get("text/html")!)).toBe("Keep **this** part.\n\n- one\n- two");
    expect(quoteLines(root)).toEqual(["> Keep **this** part.", ">", "> - one", "> - two"]);
  });
});
