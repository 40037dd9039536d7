// The page's first workspace frame shows the sidebar's rows and a composer that takes typing; the open
// conversation, the heaviest part of the screen (its rows' markdown, their measuring and the scroll to the
// latest message), renders in the frame after it. Later conversations render at once: waiting is only
// worth a frame while everything of the start lands in the same one.

import { useEffect, useState } from "react";

let waited = false;

/**
 * False on the first render of the first caller in the page's life, until a frame without it has been
 * painted; true from then on, for that caller and every later one.
 */
export function useAfterFirstFrame(): boolean {
  const [ready, setReady] = useState(waited);
  useEffect(() => {
    if (ready) return;
    // The first callback runs before the frame is painted, the second before the next one.
    let next = 0;
    const first = requestAnimationFrame(() => {
      next = requestAnimationFrame(() => {
        waited = true;
        setReady(true);
      });
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(next);
    };
  }, [ready]);
  return ready;
}
