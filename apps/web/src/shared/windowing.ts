// Long lists of rows of one height draw only the rows near the view: the rest are left to a spacer of
// their height, so that a list of thousands lays out and paints like one of a few dozen.

import { useLayoutEffect, useState, type RefObject } from "react";

export interface RowWindow {
  /** The first row drawn. */
  first: number;
  /** One past the last row drawn. */
  last: number;
}

/**
 * The rows a view shows of a list of `count` rows `rowHeight` high, with `overscan` rows more on each side.
 * `viewTop` is where the view starts, measured from the top of the list (negative while the list begins
 * below the view's top); `viewHeight` is how much of it the view shows.
 */
export function windowRange(viewTop: number, viewHeight: number, count: number, rowHeight: number, overscan: number): RowWindow {
  const first = Math.min(count, Math.max(0, Math.floor(viewTop / rowHeight) - overscan));
  const last = Math.max(first, Math.min(count, Math.ceil((viewTop + viewHeight) / rowHeight) + overscan));
  return { first, last };
}

/** A height used while the view has none yet (a page not laid out, a test document). */
const fallbackHeight = 800;

function scrollingAncestor(element: HTMLElement): HTMLElement | null {
  for (let node = element.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === "auto" || overflow === "scroll") return node;
  }
  return null;
}

/**
 * The rows to draw of a list that scrolls with the nearest scrolling element around it (the list may sit
 * anywhere inside it, below other content). Draws again only when the range changes.
 */
export function useRowWindow(list: RefObject<HTMLElement | null>, count: number, rowHeight: number, overscan = 8): RowWindow {
  const [range, setRange] = useState<RowWindow>(() => windowRange(0, fallbackHeight, count, rowHeight, overscan));
  useLayoutEffect(() => {
    const element = list.current;
    if (!element) return;
    const scroller = scrollingAncestor(element);
    const measure = () => {
      const viewTop = scroller ? scroller.getBoundingClientRect().top - element.getBoundingClientRect().top : 0;
      const next = windowRange(viewTop, scroller?.clientHeight || fallbackHeight, count, rowHeight, overscan);
      setRange((held) => (held.first === next.first && held.last === next.last ? held : next));
    };
    measure();
    const target = scroller ?? window;
    target.addEventListener("scroll", measure, { passive: true });
    const observer = typeof ResizeObserver === "undefined" || !scroller ? null : new ResizeObserver(measure);
    observer?.observe(scroller!);
    return () => {
      target.removeEventListener("scroll", measure);
      observer?.disconnect();
    };
  }, [list, count, rowHeight, overscan]);
  // The list may have just shrunk (another scope shown, rows deleted): the range is measured again
  // after this draw, and until then holds no row past the end.
  return range.last <= count ? range : { first: Math.min(range.first, count), last: count };
}
