// Decorations the composer computes per text block: the colouring of code blocks and the Markdown
// look of plain lines. Typing is the hot path, so a change only recomputes the blocks it touched; every
// other block keeps the decorations it had, which come out the same as computing them afresh.
//
// A long code block coloured in full puts thousands of spans into the editable area, and Chromium's own
// typing and selection handling slows down with every one of them, wherever the caret is. So a block of
// many lines shows its decorations only on the lines near the part of the editor on screen; the rest of
// it stays plain until it is scrolled to. What is shown is exactly what full decorating would show there.

import type { Node as PMNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, type EditorState, type Transaction } from "@tiptap/pm/state";
import { Decoration, DecorationSet, type EditorView } from "@tiptap/pm/view";
import type { Mapping } from "@tiptap/pm/transform";

/** A class over characters `from`..`to` of a block's text (atoms count as one character). */
export interface Span {
  from: number;
  to: number;
  class: string;
}

/** What one text block shows: classes on the whole block and classes over parts of its text. */
export interface BlockLook {
  block?: string;
  spans: Span[];
}

export type Decorate = (block: PMNode) => BlockLook | null;

/** The document positions the editor has on screen. */
export interface Visible {
  from: number;
  to: number;
}

/** Which blocks count as long, and how far around the visible lines their decorations reach. */
export interface Windowing {
  /** Blocks of more lines than this are decorated only near what is on screen. */
  longLines: number;
  /** Lines above and below the visible ones that are decorated too, so that scrolling finds them ready. */
  margin: number;
}

/** The meta a transaction carries to tell the plugins which part of the document is on screen. */
export const visibleMeta = "composerVisibleRange";

/** A block's text with each inline atom as U+FFFC, so that offsets match document positions. */
export function blockText(block: PMNode): string {
  return block.textBetween(0, block.content.size, undefined, "\uFFFC");
}

// Nodes never change, so what is computed from one holds for as long as the node lives: a block that a
// change left alone, or one that undo brought back, costs nothing to show again.
const lineStartsOf = new WeakMap<PMNode, number[]>();

function lineStarts(block: PMNode): number[] {
  let starts = lineStartsOf.get(block);
  if (!starts) {
    const text = blockText(block);
    starts = [0];
    for (let at = text.indexOf("\n"); at >= 0; at = text.indexOf("\n", at + 1)) starts.push(at + 1);
    lineStartsOf.set(block, starts);
  }
  return starts;
}

/** The index of the line that holds character `offset`. */
function lineAt(starts: number[], offset: number): number {
  let lo = 0;
  let hi = starts.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (starts[mid] <= offset) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

const isLong = (block: PMNode, windowing: Windowing | undefined): windowing is Windowing => !!windowing && lineStarts(block).length > windowing.longLines;

/**
 * The characters of a block at `pos` that get decorations: all of a short block; of a long one the lines
 * from `margin` above the first visible line to `margin` below the last, or none when it is out of sight.
 */
function shownPart(block: PMNode, pos: number, visible: Visible | null, windowing: Windowing | undefined, margin = windowing?.margin ?? 0): [number, number] | null {
  const size = block.content.size;
  if (!isLong(block, windowing)) return [0, size];
  const start = pos + 1;
  if (!visible || visible.to < start || visible.from > start + size) return null;
  const starts = lineStarts(block);
  const first = Math.max(0, lineAt(starts, Math.max(0, visible.from - start)) - margin);
  const last = lineAt(starts, Math.min(size, visible.to - start)) + margin;
  return [starts[first], last + 1 < starts.length ? starts[last + 1] : size];
}

function blockDecorations(block: PMNode, pos: number, look: BlockLook | null, part: [number, number] | null): Decoration[] {
  if (!look) return [];
  const start = pos + 1;
  const out: Decoration[] = [];
  if (look.block) out.push(Decoration.node(pos, pos + block.nodeSize, { class: look.block }));
  if (!part) return out;
  for (const span of look.spans) {
    const from = Math.max(span.from, part[0]);
    const to = Math.min(span.to, part[1]);
    if (to > from) out.push(Decoration.inline(start + from, start + to, { class: span.class }));
  }
  return out;
}

/** Builds the decorations of one block at a position. */
type Build = (block: PMNode, pos: number) => Decoration[];

function builder(decorate: Decorate, visible: Visible | null, windowing?: Windowing): Build {
  return (block, pos) => blockDecorations(block, pos, decorate(block), shownPart(block, pos, visible, windowing));
}

/** Every text block's decorations, computed afresh. */
export function allDecorations(doc: PMNode, decorate: Decorate, visible: Visible | null = null, windowing?: Windowing): DecorationSet {
  const build = builder(decorate, visible, windowing);
  const out: Decoration[] = [];
  doc.descendants((node, pos) => {
    if (!node.isTextblock) return true;
    out.push(...build(node, pos));
    return false;
  });
  return DecorationSet.create(doc, out);
}

/** The ranges of the new document that a transaction replaced. */
function changedRanges(tr: Transaction): [number, number][] {
  let ranges: [number, number][] = [];
  for (const map of tr.mapping.maps) {
    ranges = ranges.map(([from, to]) => [map.map(from, -1), map.map(to, 1)]);
    map.forEach((_oldStart, _oldEnd, newStart, newEnd) => ranges.push([newStart, newEnd]));
  }
  return ranges;
}

/** The set with the decorations of the given blocks replaced by freshly built ones. */
function rebuild(set: DecorationSet, doc: PMNode, blocks: Map<number, PMNode>, build: Build): DecorationSet {
  const stale: Decoration[] = [];
  const fresh: Decoration[] = [];
  for (const [pos, node] of blocks) {
    // What lies over this block; `find` also returns a neighbour's that only touches its edge.
    const end = pos + node.nodeSize;
    stale.push(...set.find(pos, end).filter((decoration) => decoration.from < end && decoration.to > pos));
    fresh.push(...build(node, pos));
  }
  if (stale.length) set = set.remove(stale);
  if (fresh.length) set = set.add(doc, fresh);
  return set;
}

/** The text blocks that lie over `from`..`to`, by position. */
function textblocksBetween(doc: PMNode, from: number, to: number, into = new Map<number, PMNode>()): Map<number, PMNode> {
  doc.nodesBetween(from, to, (node, pos) => {
    if (!node.isTextblock) return true;
    into.set(pos, node);
    return false;
  });
  return into;
}

/** The decorations after a transaction: the old ones moved along, the touched blocks recomputed. */
function updateDecorations(set: DecorationSet, tr: Transaction, decorate: Decorate, visible: Visible | null = null, windowing?: Windowing): DecorationSet {
  if (!tr.docChanged) return set;
  const doc = tr.doc;
  const touched = new Map<number, PMNode>();
  for (const [from, to] of changedRanges(tr)) {
    // An empty range (a deletion) still touches the block it lies in.
    const lo = Math.max(0, Math.min(from === to ? from - 1 : from, doc.content.size));
    const hi = Math.max(lo, Math.min(from === to ? to + 1 : to, doc.content.size));
    textblocksBetween(doc, lo, hi, touched);
  }
  return rebuild(set.map(tr.mapping, doc), doc, touched, builder(decorate, visible, windowing));
}

function mapVisible(visible: Visible | null, mapping: Mapping, doc: PMNode): Visible | null {
  if (!visible) return null;
  const from = Math.min(mapping.map(visible.from, -1), doc.content.size);
  return { from, to: Math.max(from, Math.min(mapping.map(visible.to, 1), doc.content.size)) };
}

/** The decorations once the visible part moved: long blocks redecorated from their kept looks. */
function showVisible(set: DecorationSet, doc: PMNode, decorate: Decorate, visible: Visible | null, windowing: Windowing): DecorationSet {
  const long = new Map<number, PMNode>();
  for (const [pos, node] of textblocksBetween(doc, 0, doc.content.size)) if (isLong(node, windowing)) long.set(pos, node);
  return rebuild(set, doc, long, builder(decorate, visible, windowing));
}

/**
 * Whether moving the visible part from `shown` to `next` can leave the decorations as they are: every
 * long block in sight already has its decorated lines reach at least half the margin past what is seen,
 * and no long block that went out of sight still holds any.
 */
export function stillCovered(doc: PMNode, shown: Visible | null, next: Visible, windowing: Windowing): boolean {
  const from = Math.min(next.from, shown?.from ?? next.from);
  const to = Math.max(next.to, shown?.to ?? next.to);
  for (const [pos, node] of textblocksBetween(doc, from, to)) {
    if (!isLong(node, windowing)) continue;
    const want = shownPart(node, pos, next, windowing, Math.floor(windowing.margin / 2));
    const have = shownPart(node, pos, shown, windowing);
    if (want ? !have || want[0] < have[0] || want[1] > have[1] : have) return false;
  }
  return true;
}

/** The document positions at the top and bottom of what the editor has on screen, or null when none is. */
function measureVisible(view: EditorView): Visible | null {
  const dom = view.dom as HTMLElement;
  const box = dom.getBoundingClientRect();
  let top = Math.max(box.top, 0);
  let bottom = Math.min(box.bottom, window.innerHeight);
  for (let el = dom.parentElement; el && top < bottom; el = el.parentElement) {
    if (getComputedStyle(el).overflowY === "visible") continue;
    const clip = el.getBoundingClientRect();
    top = Math.max(top, clip.top);
    bottom = Math.min(bottom, clip.bottom);
  }
  if (bottom - top < 4) return null;
  const from = positionAt(view, box.left, box.right, top + 2);
  const to = positionAt(view, box.left, box.right, bottom - 2);
  return from === undefined || to === undefined ? null : { from: Math.min(from, to), to: Math.max(from, to) };
}

/**
 * The document position on screen height `top`. A point beside a short line lies on the block's own
 * element rather than on its text, and reads as the block's start or end; so points are tried from the
 * left, where lines begin, until one falls in a block's text.
 */
function positionAt(view: EditorView, left: number, right: number, top: number): number | undefined {
  let found: number | undefined;
  for (const x of [left + 16, left + 32, left + 64, (left + right) / 2]) {
    const pos = view.posAtCoords({ left: Math.min(x, right - 1), top })?.pos;
    if (pos === undefined) continue;
    if (view.state.doc.resolve(pos).parent.isTextblock) return pos;
    found ??= pos;
  }
  return found;
}

/** How long scrolling waits before the decorated lines follow it. */
const followDelay = 100;

/** Keeps the plugin told which part of the document is on screen, as the person scrolls or edits. */
function visibleWatcher(view: EditorView, shownOf: (state: EditorState) => Visible | null, windowing: Windowing) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const measure = () => {
    timer = undefined;
    if (view.isDestroyed) return;
    const next = measureVisible(view);
    if (!next || stillCovered(view.state.doc, shownOf(view.state), next, windowing)) return;
    view.dispatch(view.state.tr.setMeta(visibleMeta, next).setMeta("addToHistory", false));
  };
  const schedule = (delay = followDelay) => {
    if (timer === undefined) timer = setTimeout(measure, delay);
  };
  const onScroll = () => schedule();
  const onResize = () => schedule(0);
  const doc = view.dom.ownerDocument;
  // Scroll events do not bubble; listening while they pass down catches the editor's and its parents'.
  doc.addEventListener("scroll", onScroll, { capture: true, passive: true });
  window.addEventListener("resize", onResize);
  const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(onResize);
  observer?.observe(view.dom);
  schedule(0);
  return {
    update(changed: EditorView, before: EditorState) {
      if (changed.state.doc !== before.doc) schedule();
    },
    destroy() {
      clearTimeout(timer);
      doc.removeEventListener("scroll", onScroll, { capture: true });
      window.removeEventListener("resize", onResize);
      observer?.disconnect();
    },
  };
}

/**
 * Marks a transaction to make a block decoration plugin forget every look it kept and decorate the whole
 * document afresh: for when what its decorate function answers changed without the document changing.
 */
export function redecorate(tr: Transaction, plugin: Plugin<Decorated>): Transaction {
  return tr.setMeta(plugin, redecorateAll).setMeta("addToHistory", false);
}

const redecorateAll = "redecorate";

interface Decorated {
  set: DecorationSet;
  /** The part on screen when last measured, moved along with every change since. */
  visible: Visible | null;
}

/**
 * A plugin that keeps one kind of block decorations up to date with the document; with `windowing`,
 * long blocks are decorated only near what is on screen.
 */
export function blockDecorationPlugin(name: string, decorate: Decorate, windowing?: Windowing): Plugin<Decorated> {
  const key = new PluginKey<Decorated>(name);
  let looks = new WeakMap<PMNode, BlockLook | null>();
  const kept: Decorate = (block) => {
    if (!looks.has(block)) looks.set(block, decorate(block));
    return looks.get(block)!;
  };
  return new Plugin<Decorated>({
    key,
    state: {
      init: (_config, state) => ({ set: allDecorations(state.doc, kept, null, windowing), visible: null }),
      apply: (tr, { set, visible }) => {
        if (tr.getMeta(key) === redecorateAll) {
          looks = new WeakMap();
          visible = tr.docChanged ? mapVisible(visible, tr.mapping, tr.doc) : visible;
          return { set: allDecorations(tr.doc, kept, visible, windowing), visible };
        }
        if (tr.docChanged) {
          visible = mapVisible(visible, tr.mapping, tr.doc);
          set = updateDecorations(set, tr, kept, visible, windowing);
        }
        const moved = tr.getMeta(visibleMeta) as Visible | undefined;
        if (moved && windowing) {
          visible = moved;
          set = showVisible(set, tr.doc, kept, visible, windowing);
        }
        return { set, visible };
      },
    },
    view: windowing ? (view) => visibleWatcher(view, (state) => key.getState(state)?.visible ?? null, windowing) : undefined,
    props: {
      decorations(state) {
        return key.getState(state)?.set;
      },
    },
  });
}
