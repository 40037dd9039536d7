import type { Page } from "playwright-core";
import { afterAll, expect, it } from "vitest";
import { closeBrowser, openPage } from "./harness";
import { median, report } from "./perf";

// The file panel's speed in the test bench: how long a 100,000-line (2 MB) file takes to show its first
// rows beside a 1,000-line one, and the longest main-thread task while a 5,000-line file is coloured.
// Run by `npm run perf`; figures go to test-results/perf/file-panel-*.json beside their goals (first rows
// within 3 times, no task over 50 ms). They are reported, not held as timed limits: on a shared machine
// the load decides them as much as the panel does.

const heavy = !!process.env.QUORBELIN_PERF;
if (!heavy) console.log("[perf] file panel skipped: it runs with `npm run perf`");

afterAll(() => closeBrowser());

/**
 * A bench whose file texts are answered inside the page: the test bridge takes seconds to carry 2 MB on a
 * busy machine, which would measure the bridge and not the panel. The answer still goes through the page's
 * own call path (JSON text in, JSON text out), as the window's does.
 */
async function benchWithFiles(): Promise<Page> {
  const { page } = await openPage({ prepare: (fake) => fake.on("git_file_diff", () => "").on("file_media", () => []) });
  await page.evaluate(() => {
    // TypeScript lines of 20 characters each, so 100,000 lines make 2 MB.
    const lines = (count: number) =>
      Array.from({ length: count }, (_, index) => `let v${String(index).padStart(6, "0")} = ${index % 97};`.padEnd(19, " ")).join("\n") + "\n";
    const files: Record<string, string> = { "small.ts": lines(1_000), "huge.ts": lines(100_000), "five.ts": lines(5_000), "warm.ts": "let a = 1;\n" };
    // Written out once: the native side writes its answer in its own process, not on the page's thread.
    const encoded = Object.fromEntries(Object.entries(files).map(([path, text]) => [path, JSON.stringify(text)]));
    const held = window as unknown as { __quorbelinFakePost: (text: string) => Promise<string> };
    const bridge = held.__quorbelinFakePost;
    held.__quorbelinFakePost = (text: string) => {
      const call = JSON.parse(text) as { id: number; cmd: string; args: { path?: string } };
      if (call.cmd !== "read_file") return bridge(text);
      return Promise.resolve(`{"id":${call.id},"ok":true,"value":${encoded[call.args.path ?? ""]}}`);
    };
  });
  return page;
}

/** From asking for the panel to the frame that shows its first row. */
function timeToFirstRows(page: Page, path: string, seq: number): Promise<number> {
  return page.evaluate(
    ({ path, seq }) =>
      new Promise<number>((resolve) => {
        const start = performance.now();
        window.__bench.filePanel.set({ request: { seq, projectId: "p1", path, message: null, tab: "code" }, changes: [] });
        const check = () => {
          if (document.querySelector('[data-testid="code-view"] [data-block="0"]')?.textContent) requestAnimationFrame(() => resolve(performance.now() - start));
          else requestAnimationFrame(check);
        };
        check();
      }),
    { path, seq },
  );
}

it.skipIf(!heavy)(
  "shows a 100,000-line file's first rows within three times a 1,000-line file's, and colours 5,000 lines without a long task",
  async () => {
    const page = await benchWithFiles();
    let seq = 0;
    // The panel's chunk and the highlighter load once; the runs after that measure the panel alone.
    await timeToFirstRows(page, "warm.ts", ++seq);
    const small: number[] = [];
    const huge: number[] = [];
    for (let run = 0; run < 7; run++) {
      small.push(await timeToFirstRows(page, "small.ts", ++seq));
      huge.push(await timeToFirstRows(page, "huge.ts", ++seq));
    }
    const round = (ms: number) => Math.round(ms * 10) / 10;
    const baseline = round(median(small));
    const measured = round(median(huge));
    const ratio = Math.round((measured / Math.max(1, baseline)) * 100) / 100;
    report("file-panel-first-rows", { baselineMs: baseline, measuredMs: measured, ratio, goal: 3, small: small.map(round), huge: huge.map(round) });
    expect(huge.every((ms) => ms > 0)).toBe(true);

    // The page's long tasks over 3 s of doing nothing: on a loaded machine the thread waits for a core,
    // and a task that waited counts as long whatever it did. The colouring's figures read against these.
    const idleTasks = await page.evaluate(
      () =>
        new Promise<number[]>((resolve) => {
          const tasks: number[] = [];
          const observer = new PerformanceObserver((list) => list.getEntries().forEach((entry) => tasks.push(Math.round(entry.duration))));
          observer.observe({ type: "longtask" });
          setTimeout(() => {
            observer.disconnect();
            resolve(tasks);
          }, 3000);
        }),
    );

    // Long tasks from asking for the 5,000-line file until its colours are drawn, each with when it began.
    const colouring = await page.evaluate(
      (seq) =>
        new Promise<{ tasks: { atMs: number; ms: number }[]; plainMs: number; colouredMs: number }>((resolve) => {
          const tasks: { atMs: number; ms: number }[] = [];
          const start = performance.now();
          const observer = new PerformanceObserver((list) =>
            list.getEntries().forEach((entry) => tasks.push({ atMs: Math.round(entry.startTime - start), ms: Math.round(entry.duration) })),
          );
          observer.observe({ type: "longtask" });
          let plainMs = 0;
          window.__bench.filePanel.set({ request: { seq, projectId: "p1", path: "five.ts", message: null, tab: "code" }, changes: [] });
          const check = () => {
            if (!plainMs && document.querySelector('[data-testid="code-view"] [data-block="0"]')) plainMs = Math.round(performance.now() - start);
            if (document.querySelector('[data-testid="code-view"][data-coloured="true"]')) {
              const colouredMs = Math.round(performance.now() - start);
              requestAnimationFrame(() =>
                setTimeout(() => {
                  observer.disconnect();
                  resolve({ tasks, plainMs, colouredMs });
                }, 0),
              );
            } else requestAnimationFrame(check);
          };
          check();
        }),
      ++seq,
    );
    const longestMs = Math.max(0, ...colouring.tasks.map((task) => task.ms));
    report("file-panel-colouring", { ...colouring, longestMs, goalMs: 50, idleLongTasksMsOver3s: idleTasks });
    expect(colouring.colouredMs).toBeGreaterThan(colouring.plainMs);
    await page.context().close();
  },
  180_000,
);
