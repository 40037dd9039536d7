// The moment start-up is over for the person: the workspace shows its thread rows and the composer takes
// typing. While timing is on, the page marks it as "boot:interactive" once that state has been painted, so
// the start-up benchmark can read it beside the other timing marks.

import { profileMark, timingOn } from "../ipc";

export const INTERACTIVE_MARK = "boot:interactive";

function interactive(root: ParentNode): boolean {
  return (
    root.querySelector('[role="tree"] [data-thread-id]') !== null &&
    root.querySelector('[aria-label="Message"][contenteditable="true"]') !== null
  );
}

/** Marks the first interactive frame; does nothing while timing is off. */
export function markInteractive(root: Document = document): void {
  if (!timingOn()) return;
  let done = false;
  const check = () => {
    if (done || !interactive(root)) return;
    done = true;
    observer.disconnect();
    // After the next frame has been painted, not merely laid out.
    requestAnimationFrame(() => setTimeout(() => profileMark(INTERACTIVE_MARK), 0));
  };
  const observer = new MutationObserver(check);
  observer.observe(root, { subtree: true, childList: true, attributes: true, attributeFilter: ["contenteditable"] });
  check();
}
