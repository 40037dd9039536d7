// Whether a block needs the maths code, and that code once loaded: a chunk of its own, loaded the first time
// a block may hold maths.
import type { Pluggable } from "unified";

let plugin: Pluggable | null = null;
let loading: Promise<void> | null = null;
let failed = false;

/**
 * Whether a block may hold maths: "$$" or a math fence. A false "yes" only loads the code sooner; a block
 * parsed without it shows its maths as source, so the test errs towards "yes".
 */
export function mayHoldMath(text: string): boolean {
  return text.includes("$$") || text.includes("math");
}

/** The maths step, once its code is loaded. */
export function mathPlugin(): Pluggable | null {
  return plugin;
}

/**
 * Starts loading the maths code; the one promise to wait for while it loads, nothing once it has loaded or
 * failed to (then maths shows as its source rather than waiting for good).
 */
export function waitForMath(): Promise<void> | null {
  if (plugin || failed) return null;
  loading ??= import("./katex").then(
    (module) => {
      plugin = module.rehypeKatex as Pluggable;
    },
    () => {
      failed = true;
    },
  );
  return loading;
}
