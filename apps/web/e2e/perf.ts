// Speed measured in the browser: how long a page takes to load and how long its frames take. Later
// screens use these to hold their budgets; the numbers come from Chromium's own timeline.

import { loadavg } from "node:os";
import type { Page } from "playwright-core";
import { writeOutput } from "./harness";

export interface LoadTiming {
  /** Response end of the page itself, from the start of navigation. */
  responseEndMs: number;
  domContentLoadedMs: number;
  loadMs: number;
  firstPaintMs: number | null;
  firstContentfulPaintMs: number | null;
  /** Files the page fetched, and their size as transferred. */
  resources: number;
  transferKb: number;
}

/** Load timing of the page's current document (call after it loaded). */
export function loadTiming(page: Page): Promise<LoadTiming> {
  return page.evaluate(async () => {
    // Paint entries appear a frame after load.
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    const navigation = performance.getEntriesByType("navigation")[0] as PerformanceNavigationTiming;
    const paint = (name: string) => performance.getEntriesByName(name, "paint")[0]?.startTime ?? null;
    const resources = performance.getEntriesByType("resource") as PerformanceResourceTiming[];
    const round = (ms: number) => Math.round(ms * 10) / 10;
    const firstPaint = paint("first-paint");
    const firstContentfulPaint = paint("first-contentful-paint");
    return {
      responseEndMs: round(navigation.responseEnd),
      domContentLoadedMs: round(navigation.domContentLoadedEventEnd),
      loadMs: round(navigation.loadEventEnd),
      firstPaintMs: firstPaint === null ? null : round(firstPaint),
      firstContentfulPaintMs: firstContentfulPaint === null ? null : round(firstContentfulPaint),
      resources: resources.length,
      transferKb: round(resources.reduce((sum, entry) => sum + (entry.transferSize || entry.encodedBodySize), 0) / 1024),
    };
  });
}

export interface FrameStats {
  frames: number;
  meanMs: number;
  p50Ms: number;
  p95Ms: number;
  maxMs: number;
  /** Frames over 50 ms: the ones a person notices as a stall. */
  longFrames: number;
}

/**
 * Starts recording frame times in the page; the returned function stops and summarises them. Anything
 * the test does in between (streaming, scrolling, opening a panel) is what gets measured.
 */
export async function recordFrames(page: Page): Promise<() => Promise<FrameStats>> {
  await page.evaluate(() => {
    const times: number[] = [];
    const state = { times, running: true };
    (window as unknown as { __frames: typeof state }).__frames = state;
    const tick = (now: number) => {
      times.push(now);
      if (state.running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  return () =>
    page.evaluate(() => {
      const state = (window as unknown as { __frames: { times: number[]; running: boolean } }).__frames;
      state.running = false;
      const gaps = state.times.slice(1).map((time, index) => time - state.times[index]).sort((a, b) => a - b);
      const at = (q: number) => (gaps.length ? gaps[Math.min(gaps.length - 1, Math.floor(q * gaps.length))] : 0);
      const round = (ms: number) => Math.round(ms * 10) / 10;
      return {
        frames: gaps.length,
        meanMs: round(gaps.reduce((sum, gap) => sum + gap, 0) / Math.max(1, gaps.length)),
        p50Ms: round(at(0.5)),
        p95Ms: round(at(0.95)),
        maxMs: round(gaps.at(-1) ?? 0),
        longFrames: gaps.filter((gap) => gap > 50).length,
      };
    });
}

/** Records a fixed number of frames (or as many as come within `limitMs`). */
export async function frameTimes(page: Page, frames: number, limitMs = 10_000): Promise<FrameStats> {
  const stop = await recordFrames(page);
  await page
    .waitForFunction((count) => (window as unknown as { __frames: { times: number[] } }).__frames.times.length > count, frames, {
      timeout: limitMs,
    })
    .catch(() => {});
  return stop();
}

/** The middle value, for figures taken several times over: one slow run on a busy machine says little. */
export function median(values: readonly number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : 0;
}

/**
 * Keeps a measurement under test-results/perf/ and prints it, with the machine's load average of the last
 * minute beside it: figures taken on a shared machine only compare at a similar load.
 */
export function report(name: string, measured: object): void {
  const data = { ...measured, loadAverage: Math.round(loadavg()[0] * 10) / 10 };
  const file = writeOutput(`perf/${name}.json`, `${JSON.stringify(data, null, 2)}\n`);
  console.log(`[perf] ${name}: ${JSON.stringify(data)} (${file})`);
}

/** Scrolls the transcript up by wheel steps, one a frame: the page's next animation frame paces the input. */
export async function wheelUp(page: Page, steps = 200) {
  for (let step = 0; step < steps; step++) {
    await page.mouse.wheel(0, -100);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
  }
}
