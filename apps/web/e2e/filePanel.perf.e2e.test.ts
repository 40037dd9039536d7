import type { Page } from "playwright-core";
import { afterAll, expect, it } from "vitest";
import { closeBrowser, openPage } from "./harness";
import { median, report } from "./perf";

// The file panel's speed in the test bench: how long a 100,000-line (2 MB) file takes to show its first
// rows beside a 1,000-line one, and the longest main-thread task while a 5,000-line file is coloured.
// Run by `npm run perf`; figures go to test-results/perf/file-panel-*.json beside their goals (first rows
// within 3 times, no task over 50 ms), and a missed goal fails the run.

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
          // The panel of the file asked for, not the one before it still on screen.
          const shown = document.querySelector('[data-testid="file-panel"] h2')?.getAttribute("title") === path;
          if (shown && document.querySelector('[data-testid="code-view"] [data-block="0"]')?.textContent) requestAnimationFrame(() => resolve(performance.now() - start));
          else requestAnimationFrame(check);
        };
        check();
      }),
    { path, seq },
  );
}

interface Colouring {
  /** Whether the whole file had been scrolled through before its colours came. */
  scrolled: boolean;
  /** Long tasks from the frame after the plain rows (or, scrolled, from the end of the scrolling) until the colours are drawn. */
  tasks: { atMs: number; ms: number }[];
  /** Long tasks of opening the file, until the frame after its plain rows. */
  openTasks: { atMs: number; ms: number }[];
  plainMs: number;
  colouredMs: number;
}

/**
 * Opens the 5,000-line file (after a short one, so the view is a new one) and keeps the page's long tasks
 * until its colours are drawn. With `scroll`, the view is first scrolled to its end a block a frame while it
 * is plain, so every block is built when the colours come; the tasks of that scrolling are the rows' own
 * and are left out. Takes the request numbers `seq` and `seq + 1`.
 */
async function colour(page: Page, seq: number, scroll: boolean): Promise<Colouring> {
  await timeToFirstRows(page, "warm.ts", seq);
  return page.evaluate(
    ({ seq, scroll }) =>
      new Promise<Colouring>((resolve) => {
        const tasks: { atMs: number; ms: number }[] = [];
        const openTasks: { atMs: number; ms: number }[] = [];
        const start = performance.now();
        let from = Infinity;
        const observer = new PerformanceObserver((list) =>
          list.getEntries().forEach((entry) => {
            const task = { atMs: Math.round(entry.startTime - start), ms: Math.round(entry.duration) };
            if (entry.startTime >= from) tasks.push(task);
            else if (!scroll || from === Infinity) openTasks.push(task);
          }),
        );
        observer.observe({ type: "longtask" });
        let plainMs = 0;
        window.__bench.filePanel.set({ request: { seq: seq + 1, projectId: "p1", path: "five.ts", message: null, tab: "code" }, changes: [] });
        const check = () => {
          const view = document.querySelector('[data-testid="code-view"]');
          const plain = view?.getAttribute("data-coloured") === "false";
          const scroller = view?.closest(".overflow-auto");
          if (!plainMs && plain && view?.querySelector('[data-block="0"]')) {
            // The colouring is timed from the frame after the one that drew the plain rows.
            plainMs = Math.round(performance.now() - start);
            if (!scroll) from = performance.now() + 1;
          } else if (from === Infinity && plainMs && scroller && plain) {
            if (scroller.scrollTop + scroller.clientHeight < scroller.scrollHeight - 1) scroller.scrollTop += 200 * 12 * 1.65;
            else from = performance.now();
          }
          if (plainMs && view?.getAttribute("data-coloured") === "true") {
            const colouredMs = Math.round(performance.now() - start);
            requestAnimationFrame(() =>
              setTimeout(() => {
                observer.disconnect();
                resolve({ scrolled: scroll && from !== Infinity, tasks, openTasks, plainMs, colouredMs });
              }, 0),
            );
          } else requestAnimationFrame(check);
        };
        check();
      }),
    { seq, scroll },
  );
}

it.skipIf(!heavy)(
  "shows a 100,000-line file's first rows within three times a 1,000-line file's",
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
    expect(ratio).toBeLessThanOrEqual(3);
    await page.context().close();
  },
  180_000,
);

it.skipIf(!heavy)(
  "colours a 5,000-line file without a main-thread task over 50 ms, left alone or scrolled through",
  async () => {
    const page = await benchWithFiles();
    let seq = 0;
    // The panel's chunk, the highlighter and the worker start once; the runs after that measure the panel alone.
    await colour(page, (seq += 2), false);

    // The observer must see a task it is shown, or "no long task" below would say nothing.
    const seenBusyMs = await page.evaluate(
      () =>
        new Promise<number>((resolve) => {
          const observer = new PerformanceObserver((list) => {
            const longest = Math.max(0, ...list.getEntries().map((entry) => entry.duration));
            if (longest) {
              observer.disconnect();
              resolve(Math.round(longest));
            }
          });
          observer.observe({ type: "longtask" });
          setTimeout(() => {
            const until = performance.now() + 80;
            while (performance.now() < until);
          }, 0);
          setTimeout(() => resolve(0), 5000);
        }),
    );
    expect(seenBusyMs, "the page reports no long tasks, so the colouring's could not be seen").toBeGreaterThanOrEqual(80);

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

    const still: Colouring[] = [];
    const scrolled: Colouring[] = [];
    for (let run = 0; run < 3; run++) {
      still.push(await colour(page, (seq += 2), false));
      // The person scrolls through the file while it is plain: the colours then go to every row at once.
      // A run whose colours came before the end of the scrolling is taken again.
      for (let tries = 0; tries < 3; tries++) {
        const made = await colour(page, (seq += 2), true);
        if (made.scrolled || tries === 2) {
          scrolled.push(made);
          break;
        }
      }
    }
    expect(scrolled.every((run) => run.scrolled), "the colours came before the file had been scrolled through").toBe(true);
    const longest = (colouring: Colouring) => Math.max(0, ...colouring.tasks.map((task) => task.ms));
    const longestMs = Math.max(median(still.map(longest)), median(scrolled.map(longest)));
    report("file-panel-colouring", {
      longestMs,
      goalMs: 50,
      longestOpeningMs: still.map((run) => Math.max(0, ...run.openTasks.map((task) => task.ms))),
      longestStillMs: still.map(longest),
      longestScrolledMs: scrolled.map(longest),
      runs: [...still, ...scrolled],
      idleLongTasksMsOver3s: idleTasks,
    });
    for (const run of [...still, ...scrolled]) expect(run.colouredMs).toBeGreaterThan(run.plainMs);
    // The median of three runs: one run's long task may be the machine's, not the panel's.
    expect(longestMs).toBeLessThanOrEqual(50);
    await page.context().close();
  },
  180_000,
);
