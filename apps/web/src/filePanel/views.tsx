// The code and diff views of the file panel. Rows come in blocks of 200 that layout skips while off screen;
// a block is only built once it comes near the visible part, so a file of a hundred thousand lines opens as
// fast as a short one.

import { memo, startTransition, useEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from "react";
import { colouringFor } from "../code/loader";
import { colourInline, colourInWorker, colourRoute } from "./colouring";
import { highlightLimit } from "../code/languages";
import { blockRows, blocks, codeViewWidth, diffViewWidth, lineAt, lineStarts, parseDiff, splitLines, widestLine, type DiffRow } from "./text";

/** Blocks built before the scroller has said what is in view: enough for any panel's first screen. */
const firstBlocks = 1;
/** Rows are 12 px text at a 1.65 line height; a hunk header row has 8 px more. */
const rowPx = 12 * 1.65;
const hunkPx = 8;
/** How far beyond the visible part blocks are built ahead of the scroll. */
const aheadPx = 800;

interface BlockShape {
  rows: number;
  hunks: number;
}

const blockHeight = ({ rows, hunks }: BlockShape) => `calc(${rows} * 1.65em + ${hunks * hunkPx}px)`;

/**
 * Which blocks are built: the first ones, then every one that has come near the visible part of the
 * scroller. Where a block lies follows from the rows before it, so nothing is measured; a block once built
 * stays. Runs of blocks not built yet are one spacer of their height, so a long file costs a few elements.
 */
function useBuiltBlocks(scroller: RefObject<HTMLElement | null>, view: RefObject<HTMLElement | null>, shapes: readonly BlockShape[]) {
  const [built, setBuilt] = useState<ReadonlySet<number>>(() => new Set());
  useEffect(() => {
    const box = scroller.current;
    if (!box || shapes.length <= firstBlocks) return;
    const tops: number[] = [];
    let top = 0;
    for (const shape of shapes) {
      tops.push(top);
      top += shape.rows * rowPx + shape.hunks * hunkPx;
    }
    const update = () => {
      // Where the view starts inside the scrolled content.
      const start = view.current ? view.current.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop : 0;
      const from = box.scrollTop - start - aheadPx;
      const to = box.scrollTop + box.clientHeight - start + aheadPx;
      const seen: number[] = [];
      for (let index = firstBlocks; index < shapes.length; index++) {
        const bottom = index + 1 < tops.length ? tops[index + 1] : top;
        if (bottom >= from && tops[index] <= to) seen.push(index);
        if (tops[index] > to) break;
      }
      if (seen.length) setBuilt((held) => (seen.every((index) => held.has(index)) ? held : new Set([...held, ...seen])));
    };
    update();
    box.addEventListener("scroll", update, { passive: true });
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(update);
    resized?.observe(box);
    return () => {
      box.removeEventListener("scroll", update);
      resized?.disconnect();
    };
  }, [scroller, view, shapes]);
  return built;
}

const isBuiltIn = (built: ReadonlySet<number>) => (index: number) => index < firstBlocks || built.has(index);

/** The blocks in order: built ones drawn, each run of unbuilt ones as one spacer of their height. */
function BlockList({ shapes, isBuilt, draw }: { shapes: readonly BlockShape[]; isBuilt: (index: number) => boolean; draw: (index: number) => ReactNode }) {
  const out: ReactNode[] = [];
  let index = 0;
  while (index < shapes.length) {
    if (isBuilt(index)) {
      out.push(
        <div key={index} data-block={index} style={{ contentVisibility: "auto", containIntrinsicBlockSize: `auto ${blockHeight(shapes[index])}` }}>
          {draw(index)}
        </div>,
      );
      index++;
      continue;
    }
    const first = index;
    let rows = 0;
    let hunks = 0;
    while (index < shapes.length && !isBuilt(index)) {
      rows += shapes[index].rows;
      hunks += shapes[index].hunks;
      index++;
    }
    out.push(<div key={`gap${first}`} aria-hidden="true" style={{ height: blockHeight({ rows, hunks }) }} />);
  }
  return <>{out}</>;
}

/**
 * Coloured HTML lines when the file gets colour: at once in the page for short files, from the worker for
 * longer ones. `late` says they came after the plain rows were drawn.
 */
function useColouredLines(lines: string[], grammar: string | null): { html: string[]; late: boolean } | null {
  const route = colourRoute(lines.length, grammar);
  // A short file is coloured in the same render when the highlighter and its grammar are already here.
  const now = useMemo(() => {
    if (route !== "inline") return null;
    const highlighter = colouringFor(grammar);
    const language = highlighter?.resolveLanguage(grammar);
    if (!highlighter || !language) return null;
    try {
      return highlighter.highlightToLines(lines.join("\n"), language);
    } catch {
      return null;
    }
  }, [lines, grammar, route]);
  const [later, setLater] = useState<{ lines: string[]; html: string[] } | null>(null);
  useEffect(() => {
    if (route === "none" || now || !grammar) return;
    let live = true;
    void (route === "inline" ? colourInline : colourInWorker)(lines, grammar).then((html) => {
      // Drawn as a transition, so that putting in the colours yields to the person's input.
      if (live && html && html.length === lines.length) startTransition(() => setLater({ lines, html }));
    });
    return () => {
      live = false;
    };
  }, [lines, grammar, route, now]);
  if (now) return { html: now, late: false };
  return later && later.lines === lines ? { html: later.html, late: true } : null;
}

/** Rows given their colours in one go when the colours come after the plain text: half a screenful. */
const sliceRows = 25;
const slicesPerBlock = blockRows / sliceRows;
const allSlices = (1 << slicesPerBlock) - 1;

/**
 * Which slices of each block show their colours. Colours that come with the rows show at once. Colours
 * that come later replace plain rows a slice a frame, the slices nearest the view first: swapping every
 * built row in one go parses and lays out thousands of rows in one task, and the page stops answering for
 * that long. Once every built row is coloured, blocks built later are drawn coloured whole.
 */
function useColouredSlices(
  coloured: { html: string[]; late: boolean } | null,
  built: ReadonlySet<number>,
  count: number,
  scroller: RefObject<HTMLElement | null>,
  view: RefObject<HTMLElement | null>,
): { mask: (block: number) => number; complete: boolean } {
  const [painted, setPainted] = useState<{ of: string[]; slices: ReadonlySet<number>; complete: boolean } | null>(null);
  const html = coloured?.late ? coloured.html : null;
  const held = painted && painted.of === html ? painted : null;
  useEffect(() => {
    if (!html || held?.complete) return;
    const done = held?.slices ?? new Set<number>();
    const frame = requestAnimationFrame(() => {
      // The row at the middle of the view, from where the view starts inside the scrolled content.
      const box = scroller.current;
      const start = box && view.current ? view.current.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop : 0;
      const middle = box ? (box.scrollTop - start + box.clientHeight / 2) / rowPx : 0;
      let next = -1;
      let nearest = Infinity;
      for (let block = 0; block * blockRows < count; block++) {
        if (block >= firstBlocks && !built.has(block)) continue;
        for (let slice = block * slicesPerBlock; slice < (block + 1) * slicesPerBlock && slice * sliceRows < count; slice++) {
          if (done.has(slice)) continue;
          const distance = Math.abs(slice * sliceRows + sliceRows / 2 - middle);
          if (distance < nearest) {
            nearest = distance;
            next = slice;
          }
        }
      }
      setPainted({ of: html, slices: next < 0 ? done : new Set([...done, next]), complete: next < 0 });
    });
    return () => cancelAnimationFrame(frame);
  }, [html, held, built, count, scroller, view]);
  if (!coloured) return { mask: () => 0, complete: false };
  if (!html || held?.complete) return { mask: () => allSlices, complete: true };
  return {
    mask: (block) => {
      let bits = 0;
      for (let slice = 0; slice < slicesPerBlock; slice++) if (held?.slices.has(block * slicesPerBlock + slice)) bits |= 1 << slice;
      return bits;
    },
    complete: false,
  };
}

const rowText = "whitespace-pre pr-4";
const number = "inline-block shrink-0 select-none pr-3 text-right text-fg-subtle";

const noLines: string[] = [];

export function CodeView({ text, grammar, scroller }: { text: string; grammar: string | null; scroller: RefObject<HTMLElement | null> }) {
  // Lines are read from an index of where each starts; only a file short enough to colour is split whole.
  const starts = useMemo(() => lineStarts(text), [text]);
  const count = starts.length - 1;
  const lines = useMemo(() => (count <= highlightLimit ? splitLines(text) : noLines), [text, count]);
  const coloured = useColouredLines(lines, grammar);
  const width = useMemo(() => codeViewWidth(widestLine(text, starts)), [text, starts]);
  const shapes = useMemo(
    () => Array.from({ length: Math.ceil(count / blockRows) }, (_, index) => ({ rows: Math.min(blockRows, count - index * blockRows), hunks: 0 })),
    [count],
  );
  const view = useRef<HTMLDivElement>(null);
  const built = useBuiltBlocks(scroller, view, shapes);
  const { mask, complete } = useColouredSlices(coloured, built, count, scroller, view);
  if (count === 0) return <p className="p-4 text-fg-muted">This file is empty.</p>;
  return (
    <div
      ref={view}
      className="hljs py-2 font-mono text-[12px] leading-[1.65] [tab-size:2]"
      style={{ minWidth: width }}
      data-testid="code-view"
      data-coloured={complete ? "true" : "false"}
    >
      <BlockList
        shapes={shapes}
        isBuilt={isBuiltIn(built)}
        draw={(index) => (
          <CodeBlock text={text} starts={starts} first={index * blockRows} rows={shapes[index].rows} coloured={coloured?.html ?? null} mask={mask(index)} />
        )}
      />
    </div>
  );
}

/** One block's rows; a row shows its colours when its slice's bit is in `mask`. */
const CodeBlock = memo(function CodeBlock(props: { text: string; starts: Uint32Array; first: number; rows: number; coloured: string[] | null; mask: number }) {
  const { text, starts, first, rows, coloured, mask } = props;
  return Array.from({ length: rows }, (_, offset) => {
    const at = first + offset;
    const html = mask & (1 << Math.floor(offset / sliceRows)) ? coloured?.[at] : undefined;
    return <CodeRow key={at} at={at} html={html} text={html === undefined ? lineAt(text, starts, at) : ""} />;
  });
});

/** One row; drawn again only when its own text or colours change. */
const CodeRow = memo(function CodeRow({ at, html, text }: { at: number; html: string | undefined; text: string }) {
  return (
    <div className="flex">
      <span className={`${number} min-w-[48px]`}>{at + 1}</span>
      {html !== undefined ? <span className={rowText} dangerouslySetInnerHTML={{ __html: html }} /> : <span className={rowText}>{text}</span>}
    </div>
  );
});

function DiffLine({ row }: { row: DiffRow }) {
  if (row.kind === "hunk") return <div className="bg-panel px-4 py-1 whitespace-pre text-fg-subtle">{row.text}</div>;
  const background = row.kind === "add" ? "bg-[var(--diff-add-bg)]" : row.kind === "del" ? "bg-[var(--diff-del-bg)]" : "";
  return (
    <div className={`flex ${background}`} data-kind={row.kind}>
      <span className={`${number} min-w-[48px]`}>{row.kind === "add" ? "" : row.oldLine}</span>
      <span className={`${number} min-w-[48px]`}>{row.kind === "del" ? "" : row.newLine}</span>
      <span className="inline-block w-5 shrink-0 select-none text-center text-fg-muted">{row.kind === "add" ? "+" : row.kind === "del" ? "\u2212" : ""}</span>
      <span className={rowText}>{row.text}</span>
    </div>
  );
}

export function DiffView({ text, scroller }: { text: string; scroller: RefObject<HTMLElement | null> }) {
  const rows = useMemo(() => parseDiff(text), [text]);
  const parts = useMemo(() => blocks(rows), [rows]);
  const shapes = useMemo(() => parts.map((part) => ({ rows: part.length, hunks: part.filter((row) => row.kind === "hunk").length })), [parts]);
  const width = useMemo(() => diffViewWidth(rows), [rows]);
  const view = useRef<HTMLDivElement>(null);
  const isBuilt = isBuiltIn(useBuiltBlocks(scroller, view, shapes));
  if (rows.length === 0) return <p className="p-4 text-fg-muted">No changes in this file.</p>;
  return (
    <div ref={view} className="py-2 font-mono text-[12px] leading-[1.65] [tab-size:2]" style={{ minWidth: width }} data-testid="diff-view">
      <BlockList shapes={shapes} isBuilt={isBuilt} draw={(index) => parts[index].map((row, offset) => <DiffLine key={index * blockRows + offset} row={row} />)} />
    </div>
  );
}
