// Mermaid is a large library that most chats never need, so it is a chunk of its own, fetched with the
// first diagram and set up once for the page.

type Mermaid = typeof import("mermaid").default;

let loading: Promise<Mermaid> | null = null;
let counter = 0;

function pageFont(): string {
  return getComputedStyle(document.documentElement).getPropertyValue("--font-ui").trim() || "sans-serif";
}

/** Mermaid, loaded and set up the first time. A failed load is tried again at the next call. */
export function loadMermaid(): Promise<Mermaid> {
  loading ??= import("mermaid").then(
    ({ default: mermaid }) => {
      mermaid.initialize({
        startOnLoad: false,
        // Labels are text only: no HTML, no scripts and no links that run code.
        securityLevel: "strict",
        theme: document.documentElement.getAttribute("data-theme") === "light" ? "default" : "dark",
        fontFamily: pageFont(),
      });
      return mermaid;
    },
    (error: unknown) => {
      loading = null;
      throw error;
    },
  );
  return loading;
}

/** Draws a diagram into SVG markup; a failure rejects with the first line of Mermaid's message. */
async function drawDiagram(code: string): Promise<string> {
  const mermaid = await loadMermaid();
  const id = `quorbelin-diagram-${++counter}`;
  const start = performance.now();
  try {
    const { svg } = await mermaid.render(id, code);
    performance.measure("diagram:draw", { start });
    keepDiagram(code, svg);
    return svg;
  } catch (error) {
    // Mermaid leaves its scratch element behind when it fails.
    document.getElementById(`d${id}`)?.remove();
    document.getElementById(id)?.remove();
    const message = error instanceof Error ? error.message : String(error);
    throw new Error(message.split("\n").find((line) => line.trim()) ?? "Unknown error");
  }
}

// Drawn diagrams by their code, so a reply scrolled back into view shows its diagram at once.
const drawn = new Map<string, string>();
const DRAWN_KEPT = 200;

export function cachedDiagram(code: string): string | null {
  return drawn.get(code) ?? null;
}

export function keepDiagram(code: string, svg: string): void {
  drawn.delete(code);
  drawn.set(code, svg);
  if (drawn.size > DRAWN_KEPT) drawn.delete(drawn.keys().next().value!);
}

// Drawing a diagram holds the page for tens of milliseconds, too long for a frame while the person
// scrolls past replies. Diagrams are drawn one at a time, and only once scrolling has paused.
const SCROLL_PAUSE_MS = 400;
let lastScroll = -Infinity;
let listening = false;
const queue: (() => Promise<void>)[] = [];
let pumping = false;

function noteScroll(): void {
  lastScroll = performance.now();
}

async function pump(): Promise<void> {
  if (pumping) return;
  pumping = true;
  try {
    while (queue.length) {
      const wait = lastScroll + SCROLL_PAUSE_MS - performance.now();
      if (wait > 0) {
        await new Promise((resolve) => setTimeout(resolve, wait));
        continue;
      }
      await queue.shift()!();
      // The next one in a later task, so the frame between them can be painted.
      await new Promise((resolve) => setTimeout(resolve));
    }
  } finally {
    pumping = false;
  }
}

/**
 * Draws a diagram when its turn comes (see above); `cancel` takes it back if it has not started.
 * A failure rejects with the first line of Mermaid's message.
 */
export function drawWhenIdle(code: string): { drawn: Promise<string>; cancel: () => void } {
  if (!listening) {
    listening = true;
    window.addEventListener("scroll", noteScroll, { capture: true, passive: true });
    window.addEventListener("wheel", noteScroll, { capture: true, passive: true });
  }
  let job: () => Promise<void> = async () => {};
  const drawn = new Promise<string>((resolve, reject) => {
    job = () => drawDiagram(code).then(resolve, reject);
  });
  queue.push(job);
  void pump();
  return {
    drawn,
    cancel: () => {
      const at = queue.indexOf(job);
      if (at !== -1) queue.splice(at, 1);
    },
  };
}
