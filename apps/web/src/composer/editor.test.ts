import { beforeAll, describe, expect, it } from "vitest";
import { loadColouring } from "../code/loader";
import { allDecorations, blockText, visibleMeta } from "./decorations";
import { codeSpans, codeWindowing, filterLanguages, htmlSpans, placeLanguagePicker } from "./codeBlock";
import { composerEditor } from "./testEditor";
import { markdownLineLook } from "./markdownLine";
import type { DecorationSet } from "@tiptap/pm/view";
import type { EditorState } from "@tiptap/pm/state";

const editor = composerEditor;

/** Every decoration the editor's plugins draw, as comparable text. */
function drawn(state: EditorState): string[] {
  const out: string[] = [];
  for (const plugin of state.plugins) {
    const set = plugin.props.decorations?.call(plugin, state) as DecorationSet | null | undefined;
    if (!set || !("find" in set)) continue;
    for (const d of set.find()) out.push(`${d.from}-${d.to}:${JSON.stringify((d as unknown as { type: { attrs: unknown } }).type.attrs)}`);
  }
  return out.sort();
}

/** The same, computed afresh from the document. */
function recomputed(state: EditorState): string[] {
  const e = editor();
  e.commands.setContent(state.doc.toJSON());
  return drawn(e.state);
}

describe("Markdown line looks", () => {
  it.each([
    ["# Title", "composer-heading-1", []],
    ["### Title", "composer-heading-3", []],
    ["#", "composer-heading-1", []],
    ["#### Title", undefined, []],
    ["#Title", undefined, []],
    ["> quoted", "composer-quote", ["0-2 composer-quote-marker"]],
    ["**bold** text", undefined, ["0-2 composer-md-marker", "2-6 composer-md-bold", "6-8 composer-md-marker"]],
    ["an *it* word", undefined, ["3-4 composer-md-marker", "4-6 composer-md-italic", "6-7 composer-md-marker"]],
    ["a_b_c and * x *", undefined, []],
    ["~~gone~~", undefined, ["0-2 composer-md-marker", "2-6 composer-md-strike", "6-8 composer-md-marker"]],
    ["`**not bold**`", undefined, ["0-1 composer-md-marker", "1-13 composer-md-code", "13-14 composer-md-marker"]],
  ])("%j", (text, block, spans) => {
    const look = markdownLineLook(text);
    expect(look.block).toBe(block);
    expect(look.spans.map((span) => `${span.from}-${span.to} ${span.class}`)).toEqual(spans);
  });
});

describe("the composer's Markdown as typed", () => {
  it.each([
    "# Fix the build",
    "## Plan\n\nthen **bold**, *it*, _under_, ~~gone~~ and `code` stay",
    "> quoted line",
    "```ts\nconst a = 1;\n```",
  ])("reads and writes %j unchanged", (markdown) => {
    expect(editor(markdown).getMarkdown()).toBe(markdown);
  });

  it("keeps a heading line a paragraph with the heading look", () => {
    const e = editor("# Fix the build");
    expect(e.state.doc.firstChild?.type.name).toBe("paragraph");
    expect(drawn(e.state).some((d) => d.includes("composer-heading-1"))).toBe(true);
  });
});

describe("code colouring", () => {
  beforeAll(() => loadColouring("ts"), 30_000);

  it("colours known languages and leaves unknown ones and long code plain", () => {
    const spans = codeSpans("const a = 1; // one", "ts")!;
    expect(spans).toContainEqual({ from: 10, to: 11, class: "hljs-number" });
    expect(spans).toContainEqual({ from: 13, to: 19, class: "hljs-comment" });
    expect(codeSpans("const a = 1;", "nonsense")).toBeNull();
    expect(codeSpans("const a = 1;", null)).toBeNull();
    expect(codeSpans(Array(5000).fill("x").join("\n"), "ts")).not.toBeNull();
    expect(codeSpans(Array(5001).fill("x").join("\n"), "ts")).toBeNull();
  });

  it("colours a long block only around the lines on screen, each of them as colouring it in full does", () => {
    // Comments open on line 35 of every 50 and close on line 45, so the first shown line lies in a comment
    // that opened above the shown ones.
    const lines = Array.from({ length: 1000 }, (_, i) => (i % 50 === 35 ? "/* note" : i % 50 === 45 ? "   done */" : `const v${i} = "s${i}"; // ${i}`));
    const code = lines.join("\n");
    const e = editor("```ts\n" + code + "\n```");
    const lineAt = (n: number) => 1 + lines.slice(0, n).join("\n").length + (n ? 1 : 0);
    const shownSpans = () => drawn(e.state).filter((d) => d.includes("hljs"));
    // Nothing is coloured before the editor says what it shows.
    expect(shownSpans()).toEqual([]);
    e.view.dispatch(e.state.tr.setMeta(visibleMeta, { from: lineAt(500) + 3, to: lineAt(530) + 3 }));
    const [from, to] = [lineAt(500 - codeWindowing.margin), lineAt(531 + codeWindowing.margin)];
    const full = codeSpans(code, "ts")!
      .map((span) => ({ from: Math.max(span.from + 1, from), to: Math.min(span.to + 1, to), class: span.class }))
      .filter((span) => span.to > span.from)
      .map((span) => `${span.from}-${span.to}:${JSON.stringify({ class: span.class })}`);
    expect(full.some((d) => d.startsWith(`${from}-`) && d.includes("comment"))).toBe(true);
    expect(shownSpans()).toEqual(full.sort());
  });

  it("counts entities as the one character they stand for", () => {
    expect(htmlSpans('a &lt;<span class="hljs-string">"&amp;"</span>')).toEqual([{ from: 3, to: 6, class: "hljs-string" }]);
  });

  it("places the picker under the button, or over it when below is short and above is larger", () => {
    const view = { width: 800, height: 600 };
    expect(placeLanguagePicker({ left: 100, top: 100, bottom: 120 }, view)).toEqual({ left: 100, top: 124, bottom: null, maxHeight: 270 });
    expect(placeLanguagePicker({ left: 100, top: 500, bottom: 520 }, view)).toEqual({ left: 100, top: null, bottom: 104, maxHeight: 270 });
    expect(placeLanguagePicker({ left: 700, top: 200, bottom: 340 }, view)).toEqual({ left: 600, top: 344, bottom: null, maxHeight: 248 });
    expect(placeLanguagePicker({ left: 2, top: 100, bottom: 120 }, view).left).toBe(8);
  });

  it("filters the offered languages by their text", () => {
    expect(filterLanguages("")[0]).toBeNull();
    expect(filterLanguages("PLAIN")).toEqual([null, "plaintext"]);
    expect(filterLanguages("scr")).toEqual(["javascript", "typescript"]);
    expect(filterLanguages("zzz")).toEqual([]);
  });
});

describe("decorations kept across changes", () => {
  it("match a fresh computation after typing, splitting, joining and changing a block's language", () => {
    const e = editor("intro **b**\n\n```ts\nconst a = 1;\nlet b = 'x';\n```\n\n# Head\n\n> q *i*");
    const check = () => expect(drawn(e.state)).toEqual(recomputed(e.state));
    check();
    e.commands.setTextSelection(3);
    e.commands.insertContent("*");
    check();
    e.commands.insertContent("x*");
    check();
    // Inside the code block, then its language.
    let codeAt = 0;
    e.state.doc.descendants((node, pos) => {
      if (node.type.name === "codeBlock") codeAt = pos;
    });
    e.commands.setTextSelection(codeAt + 3);
    e.commands.insertContent("// ");
    check();
    e.commands.command(({ tr }) => (tr.setNodeMarkup(codeAt, undefined, { language: "python" }), true));
    check();
    e.commands.setTextSelection(2);
    e.commands.splitBlock();
    check();
    e.commands.joinBackward();
    check();
    e.commands.selectAll();
    e.commands.insertContent("# new");
    check();
    expect(blockText(e.state.doc.firstChild!)).toBe("# new");
  });

  it("computes nothing for an empty document", () => {
    expect(allDecorations(editor().state.doc, () => null).find()).toEqual([]);
  });
});
