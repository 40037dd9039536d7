// A fenced code block of a reply: its title or language, a line-wrap switch, a copy button, and the code
// coloured by the shared highlighter once it stops changing.

import { useEffect, useRef, useState } from "react";
import { overHighlightLimit } from "../code/languages";
import { colouringFor, loadColouring, type Highlighter } from "../code/loader";
import { CopyButton } from "./CopyButton";
import { TIcon } from "./icons";

/**
 * Blocks waiting to be coloured. They are coloured a few milliseconds' worth at a time, each turn its own
 * task: a thread that opens with a screenful of code blocks never holds the page for all of them at once.
 */
const waiting: (() => void)[] = [];
const SLICE_MS = 8;

function drain(): void {
  const until = performance.now() + SLICE_MS;
  while (waiting.length && performance.now() < until) waiting.shift()!();
  if (waiting.length) setTimeout(drain);
}

/** Runs a job in a later turn; the returned function takes it back if it has not run yet. */
export function inTurn(job: () => void): () => void {
  waiting.push(job);
  if (waiting.length === 1) setTimeout(drain);
  return () => {
    const at = waiting.indexOf(job);
    if (at !== -1) waiting.splice(at, 1);
  };
}

function colour(module: Highlighter | null, code: string, language: string): string | null {
  return module && !overHighlightLimit(code) ? module.highlightCode(code, language) : null;
}

export function CodeBlock({ language, code, title }: { language: string; code: string; title: string | null }) {
  const [wrap, setWrap] = useState(true);
  const [coloured, setColoured] = useState<{ code: string; html: string | null } | null>(() => {
    const highlighter = colouringFor(language);
    return highlighter ? { code, html: colour(highlighter, code, language) } : null;
  });
  const first = useRef(true);
  useEffect(() => {
    if (!language || coloured?.code === code) return;
    let live = true;
    let takeBack = () => {};
    const run = () =>
      loadColouring(language).then((module) => {
        if (live) takeBack = inTurn(() => setColoured({ code, html: colour(module, code, language) }));
      });
    // The first code colours at once; a block still growing is coloured once it settles.
    if (first.current) {
      first.current = false;
      void run();
      return () => {
        live = false;
        takeBack();
      };
    }
    const timer = setTimeout(run, 150);
    return () => {
      live = false;
      takeBack();
      clearTimeout(timer);
    };
  }, [code, language]); // eslint-disable-line react-hooks/exhaustive-deps
  const html = coloured?.code === code ? coloured.html : null;
  return (
    <div data-code={language} className="my-2 overflow-hidden rounded-[var(--radius)] border border-border bg-editor">
      <div data-text-exclude="" className="flex items-center gap-2 border-b border-border px-3 py-1 text-[length:var(--fs-xs)] text-fg-subtle">
        <span className="min-w-0 flex-1 truncate font-mono">{title || language || "text"}</span>
        <button
          type="button"
          className="btn btn-ghost"
          title="Wrap lines"
          aria-label="Wrap lines"
          aria-pressed={wrap}
          onClick={() => setWrap(!wrap)}
        >
          <TIcon name="wrap" size={12} />
        </button>
        <CopyButton text={code} />
      </div>
      <pre
        className={`hljs m-0 px-3 py-2 font-mono text-[12px] leading-[1.5] ${wrap ? "break-words whitespace-pre-wrap" : "overflow-x-auto whitespace-pre"}`}
      >
        {html === null ? <code>{code}</code> : <code dangerouslySetInnerHTML={{ __html: html }} />}
      </pre>
    </div>
  );
}
