import type { Page } from "playwright-core";
import { afterAll, expect, it } from "vitest";
import { generatedThread } from "../src/testbench/transcripts";
import { FakeEngine } from "./fake/engine";
import { closeBrowser, openPage } from "./harness";
import { frameTimes, recordFrames, report, wheelUp } from "./perf";

// The transcript's speed in Chromium, on threads made by the seeded generator: opening a thread up to
// its first painted rows (through "get_thread" in the workspace, and in the test bench with the thread
// made inside the page), scrolling with steady wheel input beside the idle page, and a reply streaming 50
// deltas a second at its end. Run by `npm run perf`; figures go to test-results/perf/. They are reported
// beside a baseline of the same run, not held as timed limits.

const heavy = !!process.env.QUORBELIN_PERF;
if (!heavy) console.log("[perf] transcript measurements skipped: they run with `npm run perf`");

afterAll(() => closeBrowser());

/** Marks the frame after the first transcript rows were attached, and the one after the list settled. */
function markPaints() {
  new MutationObserver((_, observer) => {
    const log = document.querySelector("[role=log]");
    if (!log?.querySelector("[role=article]")) return;
    if (!performance.getEntriesByName("transcript:rows").length) {
      performance.mark("transcript:rows-attached");
      requestAnimationFrame(() => performance.mark("transcript:rows"));
    }
    if (log.getAttribute("data-settled") !== "true") return;
    observer.disconnect();
    requestAnimationFrame(() => performance.mark("transcript:settled"));
  }).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ["data-settled"] });
}

const waitSettled = (page: Page) => page.waitForFunction(() => performance.getEntriesByName("transcript:settled").length > 0, null, { timeout: 120_000 });

/** The workspace opening the thread as the person does: "get_thread", then the rows. */
async function openInWorkspace(count: number) {
  const engine = new FakeEngine();
  engine.state.threads = [generatedThread("big", count)];
  engine.state.lastThread = "big";
  const { page, context } = await openPage({ path: "/", prepare: (fake) => engine.install(fake) });
  await context.addInitScript(() => localStorage.setItem("quorbelinProfile", "1"));
  await context.addInitScript(markPaints);
  await page.reload();
  await waitSettled(page);
  const times = await page.evaluate(() => {
    const call = performance.getEntriesByName("ipc:get_thread")[0] as PerformanceMeasure;
    const answered = call.startTime + call.duration;
    const at = (name: string) => Math.round(performance.getEntriesByName(name)[0].startTime - call.startTime);
    return {
      getThreadToRowsMs: at("transcript:rows"),
      getThreadToSettledMs: at("transcript:settled"),
      transferAndParseMs: Math.round(call.duration),
      // Reading the answer's text in the page, the one share of the transfer that the window shell shares.
      parseMs: Math.round((call.detail as { parseMs?: number } | null)?.parseMs ?? 0),
      answerToRowsMs: Math.round(performance.getEntriesByName("transcript:rows")[0].startTime - answered),
      answerKb: Math.round(((call.detail as { bytes?: number } | null)?.bytes ?? 0) / 1024),
      rowsInDom: document.querySelectorAll("[role=article]").length,
    };
  });
  await context.close();
  return times;
}

/** The test bench: the thread is made inside the page, then shown; `live` adds a streaming reply. */
async function openInBench(count: number, live = false) {
  const opened = await openPage();
  await opened.page.evaluate(() => localStorage.setItem("quorbelinProfile", "1"));
  await opened.page.reload();
  const times = await opened.page.evaluate(
    async ([size, streaming]) => {
      const thread = window.__bench.generatedThread("big", size);
      if (streaming) {
        const last = thread.messages.at(-1)!;
        thread.messages.push({ ...last, id: "live", role: "assistant", status: "streaming", text: "Working on it. ", parts: [{ type: "text", text: "Working on it. " }], tools: [], finishedAt: null, createdAt: Date.now() });
      }
      const start = performance.now();
      window.__bench.transcriptThread.set(thread);
      await new Promise<void>((resolve) => {
        const check = () => {
          const log = document.querySelector("[role=log]");
          if (log?.getAttribute("data-settled") === "true") return requestAnimationFrame(() => resolve());
          requestAnimationFrame(check);
        };
        check();
      });
      const settled = performance.now() - start;
      return { shownToSettledMs: Math.round(settled), rowsInDom: document.querySelectorAll("[role=article]").length };
    },
    [count, live] as const,
  );
  return { ...opened, times };
}

it.skipIf(!heavy)(
  "opens threads of 100, 10,000 and 100,000 messages to their first painted rows",
  async () => {
    const results: Record<string, unknown> = {};
    // The fake native layer carries answers through the browser's automation channel, far slower than
    // the window shell; that share is reported as transfer and parse.
    for (const count of [100, 10_000]) results[`workspace${count}`] = await openInWorkspace(count);
    for (const count of [100, 10_000, 100_000]) {
      const { times, context } = await openInBench(count);
      results[`bench${count}`] = times;
      expect(times.rowsInDom).toBeLessThan(100);
      await context.close();
    }
    report("transcript-open", results);
  },
  600_000,
);

it.skipIf(!heavy)(
  "scrolls 100,000 messages with steady wheel input, beside the idle page",
  async () => {
    const { page, context } = await openInBench(100_000);
    const idle = await frameTimes(page, 120);
    const box = (await page.locator("[role=log]").boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const stop = await recordFrames(page);
    await wheelUp(page);
    const scrolling = await stop();
    report("transcript-scroll-100000", { idle, scrolling });
    await context.close();
  },
  300_000,
);

it.skipIf(!heavy)(
  "streams 50 deltas a second at the end of threads of 100 and 100,000 messages",
  async () => {
    const results: Record<string, unknown> = {};
    for (const count of [100, 100_000]) {
      const { page, context } = await openInBench(count, true);
      const idle = await frameTimes(page, 60);
      const before = await page.evaluate(() => window.__bench.markdownStats.parses);
      const stop = await recordFrames(page);
      // Every delta is applied at once, without the thread store's batching: the harder case.
      await page.evaluate(async () => {
        for (let index = 0; index < 150; index++) {
          const text = index % 25 === 24 ? `word${index}.\n\n` : `word${index} `;
          window.__bench.streamTranscript([{ type: "textDelta", messageId: "live", text }]);
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
        // Recorded until the reply shows its last word, and the frame that painted it.
        const shown = () => {
          const reply = document.querySelector('[data-message-id="live"] [data-markdown]');
          return (reply?.querySelector("[aria-hidden=true]") ?? reply)?.textContent ?? "";
        };
        const deadline = performance.now() + 30_000;
        while (!shown().includes("word149.")) {
          if (performance.now() > deadline) throw new Error(`the reply never showed its last word "word149."; it shows ${JSON.stringify(shown().slice(-200))}`);
          await new Promise((resolve) => requestAnimationFrame(resolve));
        }
        await new Promise((resolve) => requestAnimationFrame(resolve));
      });
      const streaming = await stop();
      const after = await page.evaluate(() => ({ parses: window.__bench.markdownStats.parses, cacheEntries: window.__bench.markdownCacheSize() }));
      results[`messages${count}`] = { idle, streaming, deltas: 150, parsesWhileStreaming: after.parses - before, cacheEntries: after.cacheEntries };
      expect(after.cacheEntries).toBeLessThanOrEqual(1000);
      await context.close();
    }
    report("transcript-stream", results);
  },
  300_000,
);
