import { Schema, type Node as PMNode } from "@tiptap/pm/model";
import { EditorState, type Transaction } from "@tiptap/pm/state";
import type { DecorationSet } from "@tiptap/pm/view";
import { describe, expect, it } from "vitest";
import { allDecorations, blockDecorationPlugin, stillCovered, visibleMeta, type Decorate, type Visible, type Windowing } from "./decorations";

const schema = new Schema({
  nodes: {
    doc: { content: "block+" },
    paragraph: { group: "block", content: "text*" },
    code: { group: "block", content: "text*", code: true },
    text: {},
  },
});

const windowing: Windowing = { longLines: 10, margin: 2 };
const lines = Array.from({ length: 40 }, (_, i) => `line ${i}`);

/** A paragraph, a 40-line block and another paragraph. */
function fixture() {
  return schema.node("doc", null, [
    schema.node("paragraph", null, [schema.text("intro")]),
    schema.node("code", null, [schema.text(lines.join("\n"))]),
    schema.node("paragraph", null, [schema.text("outro")]),
  ]);
}

/** Numbers in code, plus one span from line 5 to line 30 that crosses any window's edge. */
const decorate: Decorate = (block) => {
  if (block.type.name !== "code") return { spans: [{ from: 0, to: block.content.size, class: "prose" }] };
  const text = block.textContent;
  const spans = [...text.matchAll(/\d+/gu)].map((m) => ({ from: m.index, to: m.index + m[0].length, class: "n" }));
  const at = (line: number) => text.split("\n").slice(0, line).join("\n").length + 1;
  spans.push({ from: at(5) + 2, to: at(30) + 2, class: "long" });
  return { spans };
};

/** How often the plugin asked for a code block's look. */
let codeLooks = 0;
const counted: Decorate = (block) => {
  if (block.type.name === "code") codeLooks++;
  return decorate(block);
};

const blockStart = 7 + 1; // "intro" paragraph is 7 wide; the code's text starts one further
/** The document position of character `column` of line `line` of the block in the fixture. */
const pos = (line: number, column = 0) => blockStart + lines.slice(0, line).join("\n").length + (line ? 1 : 0) + column;

const text = (set: DecorationSet) => set.find().map((d) => `${d.from}-${d.to}:${(d as unknown as { type: { attrs: { class: string } } }).type.attrs.class}`).sort();

/** What full decorating shows over `from`..`to` of the document, cut at those ends. */
function fullWithin(doc: PMNode, from: number, to: number): string[] {
  return allDecorations(doc, decorate)
    .find()
    .map((d) => ({ from: Math.max(d.from, from), to: Math.min(d.to, to), class: (d as unknown as { type: { attrs: { class: string } } }).type.attrs.class }))
    .filter((d) => d.to > d.from)
    .map((d) => `${d.from}-${d.to}:${d.class}`)
    .sort();
}

function start() {
  const plugin = blockDecorationPlugin("test", counted, windowing);
  let state = EditorState.create({ doc: fixture(), plugins: [plugin] });
  const set = () => plugin.getState(state)!.set;
  const apply = (tr: Transaction) => (state = state.apply(tr));
  const show = (visible: Visible) => apply(state.tr.setMeta(visibleMeta, visible));
  /** The block's decorations, which must be full decorating cut to the window around `visible`. */
  const inBlock = () => {
    const code = state.doc.child(1);
    const from = state.doc.child(0).nodeSize;
    return text(set()).filter((d) => Number(d.split("-")[0]) >= from && Number(d.split("-")[0]) < from + code.nodeSize);
  };
  return { get state() { return state; }, set, apply, show, inBlock };
}

describe("long blocks decorated near what is on screen", () => {
  it.each<[string, Visible | null, [number, number] | null]>([
    ["nothing measured yet", null, null],
    ["lines 20 to 22 seen: 18 to 24 shown", { from: pos(20, 3), to: pos(22, 1) }, [pos(18), pos(25)]],
    ["the top of the block seen with the intro", { from: 2, to: pos(1, 2) }, [pos(0), pos(4)]],
    ["the last line seen", { from: pos(39, 2), to: pos(39, 4) + 3 }, [pos(37), pos(39, 7)]],
    ["only the intro seen", { from: 1, to: 4 }, null],
  ])("%s", (_name, visible, window) => {
    const t = start();
    if (visible) t.show(visible);
    const expected = window ? fullWithin(t.state.doc, ...window) : [];
    expect(t.inBlock()).toEqual(expected);
    // Short blocks are decorated in full whatever is seen.
    expect(text(t.set())).toContain("1-6:prose");
    expect(text(t.set())).toContain(`${pos(39, 7) + 2}-${pos(39, 7) + 7}:prose`);
  });

  it("keeps a block's look across typing elsewhere and scrolling, and recomputes it when typed in", () => {
    const t = start();
    t.show({ from: pos(20), to: pos(21) });
    const looks = codeLooks;
    // Typing before the block moves it along; its decorations move with it, nothing is recomputed.
    t.apply(t.state.tr.insertText("xx", 3));
    expect(codeLooks).toBe(looks);
    const shift = 2;
    expect(t.inBlock()).toEqual(fullWithin(t.state.doc, pos(18) + shift, pos(24) + shift));
    // Scrolling to other lines shows them from the kept look.
    t.show({ from: pos(33) + shift, to: pos(34) + shift });
    expect(codeLooks).toBe(looks);
    expect(t.inBlock()).toEqual(fullWithin(t.state.doc, pos(31) + shift, pos(37) + shift));
    // Typing a new line inside the block recomputes it, and the window still follows the seen lines.
    t.apply(t.state.tr.insertText("\n9", pos(33, 2) + shift));
    expect(codeLooks).toBe(looks + 1);
    expect(t.inBlock()).toEqual(fullWithin(t.state.doc, pos(31) + shift, pos(37) + shift + 2));
  });

  it("holds at most the lines near the seen ones however far the person scrolled", () => {
    const t = start();
    for (let line = 0; line < 40; line += 7) t.show({ from: pos(line), to: pos(line, 4) });
    const spans = t.inBlock().filter((d) => d.endsWith(":n"));
    expect(spans.length).toBeLessThanOrEqual(2 * windowing.margin + 1);
  });
});

describe("whether a scroll needs new decorations", () => {
  const doc = fixture();
  const shown = { from: pos(20), to: pos(22) };
  it.each<[string, Visible | null, Visible, boolean]>([
    ["the same lines", shown, shown, true],
    ["one line further, within half the margin", shown, { from: pos(21), to: pos(23) }, true],
    ["past half the margin", shown, { from: pos(22), to: pos(24) }, false],
    ["nothing decorated yet", null, shown, false],
    ["away from the block to the intro", shown, { from: 1, to: 3 }, false],
    ["within the intro, no long block seen", { from: 1, to: 2 }, { from: 2, to: 3 }, true],
  ])("%s", (_name, before, next, covered) => {
    expect(stillCovered(doc, before, next, windowing)).toBe(covered);
  });
});
