import type { Page } from "playwright-core";
import { afterAll, expect, it } from "vitest";
import { FakeEngine, newThread } from "./fake/engine";
import { closeBrowser, openPage } from "./harness";
import { median, report } from "./perf";

// The command palette over 10,000 threads beside 100: opening it (Ctrl+K to the painted frame) and each
// keystroke of a query to the painted results. Only the rows near the view are drawn, so the large list
// should cost about what the small one does (goal: at most twice). Run by `npm run perf`; reported, not
// held as a limit.

const heavy = !!process.env.QUORBELIN_PERF;
if (!heavy) console.log("[perf] palette measurements skipped: they run with `npm run perf`");

afterAll(() => closeBrowser());

function engineWith(count: number): FakeEngine {
  const engine = new FakeEngine();
  const projects = Array.from({ length: 20 }, (_, index) => engine.addProject(`/work/project-${index}`));
  for (let index = 0; index < count; index++) {
    engine.state.threads.push(newThread(`t${index}`, { title: `task number ${index}`, projectId: index % 5 === 0 ? null : projects[index % 20].id }));
  }
  return engine;
}

/** Milliseconds from Ctrl+K to the frame after the palette showed, then from each typed character to the frame after its results. */
async function measure(page: Page, query: string): Promise<{ openMs: number; keyMs: number[]; drawn: number }> {
  return page.evaluate(async (text) => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const start = performance.now();
    document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "k", code: "KeyK", ctrlKey: true, bubbles: true }));
    while (!document.querySelector('[role="dialog"][aria-label="Command palette"]')) await new Promise((resolve) => setTimeout(resolve, 0));
    await frame();
    const openMs = performance.now() - start;
    const field = document.querySelector<HTMLInputElement>('[role="combobox"]')!;
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    const keyMs: number[] = [];
    for (let at = 1; at <= text.length; at++) {
      const begin = performance.now();
      setValue.call(field, text.slice(0, at));
      field.dispatchEvent(new Event("input", { bubbles: true }));
      await frame();
      keyMs.push(performance.now() - begin);
    }
    const drawn = document.querySelectorAll('[role="option"]').length;
    document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", code: "Escape", bubbles: true }));
    while (document.querySelector('[role="dialog"][aria-label="Command palette"]')) await new Promise((resolve) => setTimeout(resolve, 0));
    await frame();
    return { openMs, keyMs, drawn };
  }, query);
}

it.skipIf(!heavy)(
  "opens and filters over 10,000 threads about as fast as over 100",
  async () => {
    const pages = new Map<number, Page>();
    for (const count of [100, 10_000]) {
      const { page } = await openPage({ path: "/", prepare: (fake) => engineWith(count).install(fake) });
      await page.waitForFunction(() => document.querySelector("[data-thread-id]") !== null, null, { timeout: 60_000 });
      pages.set(count, page);
    }
    const open: Record<number, number[]> = { 100: [], 10_000: [] };
    const keys: Record<number, number[]> = { 100: [], 10_000: [] };
    // The two sizes take turns, so that a change of the machine's load falls on both; the first round warms up.
    for (let round = 0; round < 11; round++) {
      for (const [count, page] of pages) {
        const result = await measure(page, "task 1");
        expect(result.drawn).toBeLessThan(40);
        if (round === 0) continue;
        open[count].push(result.openMs);
        keys[count].push(...result.keyMs);
      }
    }
    const round = (ms: number) => Math.round(ms * 10) / 10;
    const figures = {
      openMedian100Ms: round(median(open[100])),
      openMedian10000Ms: round(median(open[10_000])),
      keyMedian100Ms: round(median(keys[100])),
      keyMedian10000Ms: round(median(keys[10_000])),
    };
    report("palette", {
      ...figures,
      openRatio: round(figures.openMedian10000Ms / Math.max(figures.openMedian100Ms, 0.001)),
      keyRatio: round(figures.keyMedian10000Ms / Math.max(figures.keyMedian100Ms, 0.001)),
      goal: 2,
    });
    for (const page of pages.values()) await page.context().close();
  },
  300_000,
);
