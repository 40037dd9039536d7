import { describe, expect, it, vi } from "vitest";
import { guessLanguage, setDetectWorker } from "../code/guess";
import { editorDataLanguage, htmlClassLanguage, keepTexEscapes, pasteDecision, pasteIntoComposer, readsAsProse, type PasteServices } from "./paste";
import { composerEditor } from "./testEditor";

const traceback = 'Traceback (most recent call last):\n  File "app.py", line 3, in <module>\n    main()\nValueError: bad';
const indented = "def main():\n    print('hi')\n    return 1";

function pasteEvent(data: Record<string, string>): ClipboardEvent {
  return { clipboardData: { getData: (type: string) => data[type] ?? "" } } as unknown as ClipboardEvent;
}

/** Pastes into a composer holding `draft` and gives its Markdown and JSON afterwards. */
function paste(data: Record<string, string>, draft = "", services?: Partial<PasteServices>) {
  const editor = composerEditor(draft);
  if (draft) editor.commands.focus("end");
  const given: PasteServices = { editorData: async () => null, guess: async () => null, ...services };
  const handled = pasteIntoComposer(editor.view, pasteEvent(data), (markdown) => editor.commands.insertContent(markdown, { contentType: "markdown" }), given);
  return { editor, handled };
}

describe("what a paste puts into the composer", () => {
  it.each<[string, Partial<Parameters<typeof pasteDecision>[0]>, ReturnType<typeof pasteDecision>]>([
    ["one line is text, even when it looks like code", { text: "const x = {a: 1};\r\n" }, { kind: "text", text: "const x = {a: 1};" }],
    ["two English lines are paragraphs", { text: "Hello there.\nThis reads fine." }, { kind: "paragraphs", paragraphs: [["Hello there.", "This reads fine."]] }],
    ["blank lines split paragraphs", { text: "One.\n\n\nTwo." }, { kind: "paragraphs", paragraphs: [["One."], ["Two."]] }],
    ["three indented lines are code to be guessed", { text: indented }, { kind: "code", text: indented, language: null }],
    ["a traceback is code, never prose", { text: traceback }, { kind: "code", text: traceback, language: null }],
    ["an editor's mode names the language", { text: "a\nb", editorData: '{"mode":"typescriptreact"}' }, { kind: "code", text: "a\nb", language: "tsx" }],
    ["a page's code class names the language", { text: "x = 1\ny = 2", html: '<pre><code class="hljs language-PY">x = 1</code></pre>' }, { kind: "code", text: "x = 1\ny = 2", language: "python" }],
    ["HTML of a document makes paragraphs of code-like text", { text: "a = 1\nb = 2", html: "<p>a = 1</p><p>b = 2</p>" }, { kind: "paragraphs", paragraphs: [["a = 1", "b = 2"]] }],
    ["the editor's own copy is left to the editor", { text: "a\nb", html: '<p data-pm-slice="1 1 []">a</p>' }, null],
    ["Markdown copied from a reply comes back as Markdown", { text: "bold", html: '<div data-quorbelin-markdown="**bold**">x</div>' }, { kind: "markdown", markdown: "**bold**" }],
    ["inside a code block everything is text", { text: "a\nb", html: '<div data-quorbelin-markdown="**a**">x</div>', inCode: true }, { kind: "text", text: "a\nb" }],
    ["nothing but line breaks inserts nothing", { text: "\n\n" }, { kind: "text", text: "" }],
  ])("%s", (_, given, decision) => {
    expect(pasteDecision({ text: "", html: "", editorData: "", inCode: false, ...given })).toEqual(decision);
  });

  it.each<[string, boolean]>([
    ["Fix the race.\n- keep the lock\n  1. then release", true],
    ["#!/bin/sh\necho hi", false],
    ["// comment\nplain words", false],
    ["name    size\nalpha   10", false],
    ["x => y + z;\nfoo(bar[0]);\nplain line", false],
    ["A sentence.  Another one.\nAnd **bold** with [a link](https://a.org).", true],
  ])("reads %j as prose: %s", (text, prose) => {
    expect(readsAsProse(text)).toBe(prose);
  });

  it("maps hints to the composer's language names", () => {
    expect([editorDataLanguage('{"mode":"shellscript"}'), editorDataLanguage('{"mode":"plaintext"}'), editorDataLanguage('{"mode":"haskell"}'), editorDataLanguage("not json")]).toEqual(["bash", null, "haskell", null]);
    expect([htmlClassLanguage("<pre class='x lang-yml'>"), htmlClassLanguage('<div class="highlight-source-rs">'), htmlClassLanguage("<pre>")]).toEqual(["yaml", "rust", null]);
  });

  it("doubles backslashes before punctuation only inside formulas outside fences", () => {
    expect(keepTexEscapes("$$\\{x\\} \\alpha$$ \\{ kept")).toBe("$$\\\\{x\\\\} \\alpha$$ \\{ kept");
    expect(keepTexEscapes("$$\n\\\\ a\n$$")).toBe("$$\n\\\\\\ a\n$$");
    expect(keepTexEscapes("```\n$$\\{$$\n```\n$$\\{$$")).toBe("```\n$$\\{$$\n```\n$$\\\\{$$");
  });
});

describe("pasting into the composer editor", () => {
  it("keeps a formula's backslash before a brace, and a copied bold part, as Markdown", () => {
    const formula = paste({ "text/plain": "{x}", "text/html": '<div data-quorbelin-markdown="Set $$\\{x\\}$$ here">x</div>' });
    expect(formula.handled).toBe(true);
    expect(formula.editor.getMarkdown()).toBe("Set $$\\{x\\}$$ here");
    expect(paste({ "text/plain": "bold", "text/html": '<div data-quorbelin-markdown="**bold**">x</div>' }).editor.getMarkdown()).toBe("**bold**");
    // A copied link keeps its destination, which the copy wrote with its parentheses encoded.
    const link = "[Heat](https://en.wikipedia.org/wiki/Heat_%281995_film%29) and <https://a.org>";
    expect(paste({ "text/plain": "Heat", "text/html": `<div data-quorbelin-markdown="${link}">x</div>` }).editor.getMarkdown()).toBe(link);
  });

  it("merges pasted paragraphs with the one around the cursor", () => {
    const { editor } = paste({ "text/plain": "Hello there.\nThis reads fine.\n\nNext one." }, "Intro: ");
    expect(editor.getJSON().content?.map((node) => node.type)).toEqual(["paragraph", "paragraph"]);
    expect(editor.getText()).toContain("Intro: Hello there.");
  });

  it("makes a code block with a paragraph after it, and fills its language in once guessed", async () => {
    const guess = vi.fn(async () => "python");
    const { editor } = paste({ "text/plain": indented }, "", { guess });
    const blocks = () => (editor.getJSON().content ?? []).filter((node) => node.type === "codeBlock");
    expect(editor.getJSON().content?.at(-1)?.type).toBe("paragraph");
    expect(editor.state.selection.$from.parent.type.name).toBe("paragraph");
    await vi.waitFor(() => expect(blocks()[0]?.attrs?.language).toBe("python"));
    expect(guess).toHaveBeenCalledWith(indented);
  });

  it("takes the editor's clipboard data before guessing", async () => {
    const guess = vi.fn(async () => "python");
    const { editor } = paste({ "text/plain": indented }, "", { editorData: async () => '{"mode":"ruby"}', guess });
    await vi.waitFor(() => expect(editor.getJSON().content?.find((node) => node.type === "codeBlock")?.attrs?.language).toBe("ruby"));
    expect(guess).not.toHaveBeenCalled();
  });

  it("leaves the editor's own copy to the editor and inserts one line as typed text", () => {
    expect(paste({ "text/plain": "a\nb", "text/html": '<p data-pm-slice="1 1 []">a</p>' }).handled).toBe(false);
    const line = paste({ "text/plain": "**not bold**" });
    expect(line.editor.getText()).toBe("**not bold**");
  });
});

describe("guessing the language of pasted code", () => {
  it("answers JSON and logs without starting the worker", async () => {
    const started = vi.fn(() => {
      throw new Error("no worker expected");
    });
    setDetectWorker(started);
    expect(await guessLanguage('{\n  "a": [1, 2]\n}')).toBe("json");
    expect(await guessLanguage(traceback)).toBeNull();
    expect(started).not.toHaveBeenCalled();
  });
});
