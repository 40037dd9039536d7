import { afterAll, expect, it } from "vitest";
import { newMessage, newThread } from "./fake/engine";
import { closeBrowser, openPage } from "./harness";
import { report } from "./perf";

// The transcript's copy handler on a whole 5,000-line reply: the plain text alone (the baseline) beside
// the full handler, which also writes the Markdown-tagged HTML. The goal: the full copy at most twice the
// plain text's time. Run by `npm run perf`; figures go to test-results/perf/clipboard-copy.json.

const heavy = !!process.env.QUORBELIN_PERF;
if (!heavy) console.log("[perf] clipboard copy measurement skipped: it runs with `npm run perf`");

afterAll(() => closeBrowser());

/** A reply of `lines` lines: paragraphs with emphasis and code, lists, tables and fenced code. */
function longReply(lines: number): string {
  const out: string[] = [];
  const section = (index: number) => [
    `## Section ${index}`, "", `The **session store** keeps a \`lock\` for request ${index}, and [the notes](https://a.org/n_(${index})) say why.`, "",
    `- first point of ${index}`, `- second point with *emphasis*`, `- third point`, "",
    "| name | value |", "| --- | --- |", `| a${index} | ${index} |`, `| b | x \\| y |`, "",
    "```ts", `const value${index} = compute(${index});`, "if (value > 1) return value;", "```", "",
  ];
  for (let index = 0; out.length + section(index).length <= lines; index++) out.push(...section(index));
  // Whole sections, then plain lines up to the count, so the reply ends in text as a real one does.
  while (out.length < lines) out.push(`Closing line ${out.length}.`);
  return out.join("\n");
}

it.skipIf(!heavy)(
  "copies a whole 5,000-line reply with its Markdown at most twice the plain text's time",
  async () => {
    const { page, context } = await openPage();
    const thread = newThread("copy", {
      title: "Copy",
      messages: [newMessage("u1", { text: "Write it all." }), newMessage("r1", { role: "assistant", text: longReply(5_000), finishedAt: Date.now() })],
    });
    const figures = await page.evaluate(async (shown) => {
      window.__bench.transcriptThread.set(shown);
      await new Promise<void>((resolve) => {
        const check = () => (document.querySelectorAll("[data-markdown] table").length > 100 ? resolve() : requestAnimationFrame(check));
        check();
      });
      const log = document.querySelector("[role=log]")!;
      const reply = [...document.querySelectorAll("[data-markdown]")].at(-1)!;
      const time = (run: () => void) => {
        const runs: number[] = [];
        for (let round = 0; round < 7; round++) {
          const start = performance.now();
          run();
          runs.push(performance.now() - start);
        }
        runs.sort((a, b) => a - b);
        return Math.round(runs[3] * 10) / 10;
      };
      const texts = document.createTreeWalker(reply, NodeFilter.SHOW_TEXT);
      const first = texts.nextNode()!;
      let last = first;
      while (texts.nextNode()) last = texts.currentNode;
      const measure = (range: Range) => {
        const selection = document.getSelection()!;
        selection.removeAllRanges();
        selection.addRange(range);
        let plainLength = 0;
        let htmlLength = 0;
        const plainMs = time(() => {
          plainLength = window.__bench.extractText(log, range).length;
        });
        const withMarkdownMs = time(() => {
          const event = new ClipboardEvent("copy", { clipboardData: new DataTransfer(), bubbles: true, cancelable: true });
          reply.dispatchEvent(event);
          htmlLength = event.clipboardData!.getData("text/html").length;
        });
        return { baselinePlainTextMs: plainMs, withMarkdownMs, ratio: Math.round((withMarkdownMs / plainMs) * 100) / 100, plainLength, htmlLength };
      };
      // The whole reply as a select-all of it gives, and as a drag from its first character to its last.
      const whole = document.createRange();
      whole.selectNodeContents(reply);
      const dragged = document.createRange();
      dragged.setStart(first, 0);
      dragged.setEnd(last, last.textContent!.length);
      return { whole: measure(whole), dragged: measure(dragged) };
    }, thread);
    report("clipboard-copy", { lines: 5_000, goal: 2, ...figures });
    for (const figure of [figures.whole, figures.dragged]) {
      expect(figure.plainLength).toBeGreaterThan(50_000);
      expect(figure.htmlLength).toBeGreaterThan(figure.plainLength);
      expect(figure.ratio).toBeLessThanOrEqual(2);
    }
    await context.close();
  },
  300_000,
);
