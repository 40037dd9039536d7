// The code and diff views of the file panel. Rows come in blocks of 200 that layout skips while off screen;
// a block is only built once it comes near the visible part, so a file of a hundred thousand lines opens as
// fast as a short one.

import { useEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from "react";
import { loadedHighlighter } from "../code/loader";
import { escapeHtml } from "../code/languages";
import { colourInline, colourInWorker, colourRoute } from "./colouring";
import { blockRows, blocks, codeViewWidth, diffViewWidth, parseDiff, splitCodeLines, type DiffRow } from "./text";

/** Blocks built before the scroller has said what is in view: enough for any panel's first screen. */
const firstBlocks = 2;

/** Which blocks have come near the scroller's view; once built, a block stays. */
function useBuiltBlocks(scroller: RefObject<HTMLElement | null>, count: number) {
  const [built, setBuilt] = useState<ReadonlySet<number>>(() => new Set());
  const observer = useRef<IntersectionObserver | null>(null);
  const elements = useRef(new Map<number, Element>());
  useEffect(() => {
    if (typeof IntersectionObserver === "undefined") {
      setBuilt(new Set(Array.from({ length: count }, (_, index) => index)));
      return;
    }
    const watching = new IntersectionObserver(
      (entries) => {
        const seen = entries.filter((entry) => entry.isIntersecting).map((entry) => Number((entry.target as HTMLElement).dataset.block));
        if (seen.length) setBuilt((held) => (seen.every((index) => held.has(index)) ? held : new Set([...held, ...seen])));
      },
      { root: scroller.current, rootMargin: "600px 0px" },
    );
    observer.current = watching;
    for (const element of elements.current.values()) watching.observe(element);
    return () => {
      watching.disconnect();
      observer.current = null;
    };
  }, [scroller, count]);
  // One callback per block, so that a render does not detach and attach every block again.
  const callbacks = useRef(new Map<number, (element: HTMLElement | null) => void>());
  const place = (index: number) => {
    let callback = callbacks.current.get(index);
    if (!callback) {
      callback = (element: HTMLElement | null) => {
        const held = elements.current.get(index);
        if (held && held !== element) observer.current?.unobserve(held);
        if (element) {
          elements.current.set(index, element);
          observer.current?.observe(element);
        } else elements.current.delete(index);
      };
      callbacks.current.set(index, callback);
    }
    return callback;
  };
  return { isBuilt: (index: number) => index < firstBlocks || built.has(index), place };
}

function Block({ index, rows, hunks, built, place, children }: { index: number; rows: number; hunks: number; built: boolean; place: (element: HTMLElement | null) => void; children: () => ReactNode }) {
  const height = `calc(${rows} * 1.65em + ${hunks * 8}px)`;
  return (
    <div
      ref={place}
      data-block={index}
      style={built ? { contentVisibility: "auto", containIntrinsicBlockSize: `auto ${height}` } : { height }}
    >
      {built ? children() : null}
    </div>
  );
}

/** Coloured HTML lines when the file gets colour: at once in the page for short files, from the worker for longer ones. */
function useColouredLines(lines: string[], grammar: string | null): string[] | null {
  const route = colourRoute(lines.length, grammar);
  // A short file is coloured in the same render when the highlighter is already here.
  const now = useMemo(() => {
    if (route !== "inline") return null;
    const highlighter = loadedHighlighter();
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
      if (live && html && html.length === lines.length) setLater({ lines, html });
    });
    return () => {
      live = false;
    };
  }, [lines, grammar, route, now]);
  return now ?? (later && later.lines === lines ? later.html : null);
}

const rowText = "whitespace-pre pr-4";
const number = "inline-block shrink-0 select-none pr-3 text-right text-fg-subtle";

export function CodeView({ text, grammar, scroller }: { text: string; grammar: string | null; scroller: RefObject<HTMLElement | null> }) {
  const lines = useMemo(() => splitCodeLines(text), [text]);
  const coloured = useColouredLines(lines, grammar);
  const parts = useMemo(() => blocks(lines), [lines]);
  const { isBuilt, place } = useBuiltBlocks(scroller, parts.length);
  if (lines.length === 0) return <p className="p-4 text-fg-muted">This file is empty.</p>;
  return (
    <div
      className="hljs py-2 font-mono text-[12px] leading-[1.65] [tab-size:2]"
      style={{ minWidth: codeViewWidth(lines) }}
      data-testid="code-view"
      data-coloured={coloured ? "true" : "false"}
    >
      {parts.map((part, index) => (
        <Block key={index} index={index} rows={part.length} hunks={0} built={isBuilt(index)} place={place(index)}>
          {() =>
            part.map((line, offset) => {
              const at = index * blockRows + offset;
              return (
                <div key={at} className="flex">
                  <span className={`${number} min-w-[48px]`}>{at + 1}</span>
                  {coloured ? (
                    <span className={rowText} dangerouslySetInnerHTML={{ __html: coloured[at] ?? escapeHtml(line) }} />
                  ) : (
                    <span className={rowText}>{line}</span>
                  )}
                </div>
              );
            })
          }
        </Block>
      ))}
    </div>
  );
}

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
  const { isBuilt, place } = useBuiltBlocks(scroller, parts.length);
  if (rows.length === 0) return <p className="p-4 text-fg-muted">No changes in this file.</p>;
  return (
    <div className="py-2 font-mono text-[12px] leading-[1.65] [tab-size:2]" style={{ minWidth: diffViewWidth(rows) }} data-testid="diff-view">
      {parts.map((part, index) => (
        <Block
          key={index}
          index={index}
          rows={part.length}
          hunks={part.filter((row) => row.kind === "hunk").length}
          built={isBuilt(index)}
          place={place(index)}
        >
          {() => part.map((row, offset) => <DiffLine key={index * blockRows + offset} row={row} />)}
        </Block>
      ))}
    </div>
  );
}
