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
export async function drawDiagram(code: string): Promise<string> {
  const mermaid = await loadMermaid();
  const id = `quorbelin-diagram-${++counter}`;
  try {
    const { svg } = await mermaid.render(id, code);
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
