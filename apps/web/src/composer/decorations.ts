// Decorations the composer computes per text block: the colouring of code blocks and the Markdown
// look of plain lines. Typing is the hot path, so a change only recomputes the blocks it touched; every
// other block keeps the decorations it had, which come out the same as computing them afresh.

import type { Node as PMNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, type Transaction } from "@tiptap/pm/state";
import { Decoration, DecorationSet } from "@tiptap/pm/view";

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

function blockDecorations(block: PMNode, pos: number, decorate: Decorate): Decoration[] {
  const look = decorate(block);
  if (!look) return [];
  const start = pos + 1;
  const out: Decoration[] = [];
  if (look.block) out.push(Decoration.node(pos, pos + block.nodeSize, { class: look.block }));
  for (const span of look.spans) if (span.to > span.from) out.push(Decoration.inline(start + span.from, start + span.to, { class: span.class }));
  return out;
}

/** Every text block's decorations, computed afresh. */
export function allDecorations(doc: PMNode, decorate: Decorate): DecorationSet {
  const out: Decoration[] = [];
  doc.descendants((node, pos) => {
    if (!node.isTextblock) return true;
    out.push(...blockDecorations(node, pos, decorate));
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

/** The decorations after a transaction: the old ones moved along, the touched blocks recomputed. */
export function updateDecorations(set: DecorationSet, tr: Transaction, decorate: Decorate): DecorationSet {
  if (!tr.docChanged) return set;
  const doc = tr.doc;
  let next = set.map(tr.mapping, doc);
  const seen = new Set<number>();
  const stale: Decoration[] = [];
  const fresh: Decoration[] = [];
  for (const [from, to] of changedRanges(tr)) {
    // An empty range (a deletion) still touches the block it lies in.
    const lo = Math.max(0, Math.min(from === to ? from - 1 : from, doc.content.size));
    const hi = Math.max(lo, Math.min(from === to ? to + 1 : to, doc.content.size));
    doc.nodesBetween(lo, hi, (node, pos) => {
      if (!node.isTextblock) return true;
      if (!seen.has(pos)) {
        seen.add(pos);
        // What lies over this block; `find` also returns a neighbour's that only touches its edge.
        const end = pos + node.nodeSize;
        stale.push(...next.find(pos, end).filter((decoration) => decoration.from < end && decoration.to > pos));
        fresh.push(...blockDecorations(node, pos, decorate));
      }
      return false;
    });
  }
  if (stale.length) next = next.remove(stale);
  if (fresh.length) next = next.add(doc, fresh);
  return next;
}

/** A plugin that keeps one kind of block decorations up to date with the document. */
export function blockDecorationPlugin(name: string, decorate: Decorate): Plugin<DecorationSet> {
  const key = new PluginKey<DecorationSet>(name);
  return new Plugin<DecorationSet>({
    key,
    state: {
      init: (_config, state) => allDecorations(state.doc, decorate),
      apply: (tr, set) => updateDecorations(set, tr, decorate),
    },
    props: {
      decorations(state) {
        return key.getState(state);
      },
    },
  });
}

/** A block's text with each inline atom as U+FFFC, so that offsets match document positions. */
export function blockText(block: PMNode): string {
  return block.textBetween(0, block.content.size, undefined, "\uFFFC");
}
