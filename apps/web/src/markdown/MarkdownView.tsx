// The one Markdown view of the interface: replies, thinking, plans, summaries and the person's own text.
// The text is cut into blocks that render on their own, so a growing reply parses only its last block;
// parsed blocks are cached by their text for rows that the list mounts again.

import { memo, Suspense, use, useEffect, useMemo, useRef, type ReactElement, type RefObject } from "react";
import { timingOn } from "../ipc/call";
import { RenderCache, splitBlocks } from "./blocks";
import { mayHoldMath, waitForMath } from "./math";
import { renderBlock } from "./render";

const cache = new RenderCache<ReactElement>(1000);

/** How many parsed blocks the page holds (measured by the performance runs). */
export function markdownCacheSize(): number {
  return cache.size;
}

/** Counts parses, for the performance runs: only the growing block may be parsed again. */
export const markdownStats = { parses: 0 };

declare global {
  interface Window {
    quorbelinMarkdown?: { stats: typeof markdownStats; cacheSize: () => number };
  }
}
if (timingOn()) window.quorbelinMarkdown = { stats: markdownStats, cacheSize: markdownCacheSize };

interface BlockProps {
  text: string;
  typed: boolean;
  chips: boolean;
  animateFrom: number;
  animate: boolean;
}

const MarkdownBlock = memo(function MarkdownBlock({ text, typed, chips, animateFrom, animate }: BlockProps) {
  // A block that may hold maths waits for the maths code, which loads on first use.
  const pending = !chips && mayHoldMath(text) ? waitForMath() : null;
  if (pending) use(pending);
  return useMemo(() => {
    const animating = animate && animateFrom < text.length && text.length <= 20_000;
    const key = `${chips ? "chips:" : ""}${typed ? "typed:" : ""}${text}`;
    if (!animating) {
      const cached = cache.take(key);
      if (cached) return cached;
    }
    markdownStats.parses++;
    const rendered = renderBlock(text, { typed, chips }, animating ? animateFrom : null);
    if (!animating) {
      cache.store(key, rendered.element);
      return rendered.element;
    }
    if (rendered.spoken === null) return rendered.element;
    return (
      <>
        <span className="sr-only">{rendered.spoken}</span>
        <div aria-hidden="true">{rendered.element}</div>
      </>
    );
  }, [text, typed, chips, animateFrom, animate]);
});

export interface MarkdownViewProps {
  text: string;
  typed?: boolean;
  chips?: boolean;
  streamed?: boolean;
  animate?: boolean;
  containerRef?: RefObject<HTMLDivElement | null>;
  className?: string;
}

export function MarkdownView({ text, typed = false, chips = false, streamed = false, animate = false, containerRef, className = "" }: MarkdownViewProps) {
  const blocks = useMemo(() => splitBlocks(text), [text]);
  // The length shown by the previous render while streaming: new words start there.
  const previous = useRef<number | null>(null);
  const from = streamed ? previous.current : null;
  useEffect(() => {
    previous.current = streamed ? text.length : 0;
  });
  const last = blocks.length - 1;
  return (
    <div ref={containerRef} data-markdown="" className={`md-view md-blocks selectable ${className}`}>
      {blocks.map((block, index) => {
        const animating = from !== null && index === last;
        const rendered = (
          <MarkdownBlock
            key={index}
            text={block.text}
            typed={typed}
            chips={chips}
            animate={animating && animate}
            animateFrom={animating ? Math.max(0, from - block.offset) : block.text.length}
          />
        );
        // While the maths code loads (once a page), the block shows its text.
        return !chips && mayHoldMath(block.text) ? (
          <Suspense key={index} fallback={<p className="whitespace-pre-wrap">{block.text}</p>}>
            {rendered}
          </Suspense>
        ) : (
          rendered
        );
      })}
    </div>
  );
}
