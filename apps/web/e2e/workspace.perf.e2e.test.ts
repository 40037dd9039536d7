import type { Page } from "playwright-core";
import { afterAll, expect, it } from "vitest";
import { FakeEngine, newMessage, newThread } from "./fake/engine";
import { closeBrowser, openPage, untilAtRest } from "./harness";
import { median, report } from "./perf";

// The workspace's speed in Chromium, with timing switched on ("quorbelinProfile"): the boot of a large
// thread list up to the painted sidebar, sidebar row renders while a background thread streams, and one
// text delta applied to a short and a very long thread. Run by `npm run perf`; the figures go to
// test-results/perf/. They are reported, not held as limits: timed assertions would fail on a busy machine.

const heavy = !!process.env.QUORBELIN_PERF;
if (!heavy) console.log("[perf] workspace measurements skipped: they run with `npm run perf`");

afterAll(() => closeBrowser());

/** 2,000 chats and the rest spread over 20 projects of 3 folders each, one message apiece. */
function engineWith(count: number): FakeEngine {
  const engine = new FakeEngine();
  const projects = Array.from({ length: 20 }, (_, index) => engine.addProject(`/work/project-${index}`));
  engine.state.folders = projects.flatMap((project) => [0, 1, 2].map((index) => ({ id: `${project.id}-f${index}`, projectId: project.id, name: `Folder ${index}` })));
  const chats = Math.min(count, Math.round(count / 5));
  for (let index = 0; index < count; index++) {
    const project = index < chats ? null : projects[index % 20];
    const folder = project && index % 4 !== 0 ? `${project.id}-f${index % 3}` : null;
    engine.state.threads.push(
      newThread(`t${index}`, {
        title: `Task number ${index}`,
        projectId: project?.id ?? null,
        folderId: folder,
        messages: [newMessage(`m${index}`, { text: "Hello" })],
      }),
    );
  }
  return engine;
}

async function openTimed(engine: FakeEngine): Promise<Page> {
  const { page } = await openPage({
    path: "/",
    prepare: (fake) => engine.install(fake),
  });
  return page;
}

async function withTiming(page: Page): Promise<void> {
  await page.context().addInitScript(() => {
    localStorage.setItem("quorbelinProfile", "1");
    // The first frame after thread rows were attached counts as their paint.
    new MutationObserver((_, observer) => {
      if (!document.querySelector("[data-thread-id]")) return;
      observer.disconnect();
      requestAnimationFrame(() => performance.mark("tree:painted"));
    }).observe(document, { childList: true, subtree: true });
  });
  await page.reload();
}

async function bootTimes(page: Page) {
  await page.waitForFunction(() => performance.getEntriesByName("tree:painted").length > 0, null, { timeout: 60_000 });
  return page.evaluate(() => {
    const answered = performance.getEntriesByName("ipc:list_threads")[0] as PerformanceMeasure;
    const end = answered.startTime + answered.duration;
    const at = (name: string) => Math.round((performance.getEntriesByName(name)[0].startTime - end) * 10) / 10;
    const calls = Object.fromEntries(
      (performance.getEntriesByType("measure") as PerformanceMeasure[])
        .filter((entry) => entry.name.startsWith("ipc:"))
        .map((entry) => [entry.name, Math.round(entry.startTime + entry.duration - end)]),
    );
    return { calls, listCallMs: Math.round(answered.duration), toThreadsSetMs: at("boot:threads-set"), toTreePaintedMs: at("tree:painted"), rowsInDom: document.querySelectorAll("[role=treeitem]").length };
  });
}

it.skipIf(!heavy)(
  "boots 10,000 threads to a painted sidebar, beside 10",
  async () => {
    // Three boots of each size, reported by their median.
    for (const count of [10, 10_000]) {
      const runs: Awaited<ReturnType<typeof bootTimes>>[] = [];
      for (let run = 0; run < 3; run++) {
        const page = await openTimed(engineWith(count));
        await withTiming(page);
        runs.push(await bootTimes(page));
        await page.context().close();
      }
      const times = {
        toThreadsSetMs: median(runs.map((times) => times.toThreadsSetMs)),
        toTreePaintedMs: median(runs.map((times) => times.toTreePaintedMs)),
        runs,
      };
      report(`workspace-boot-${count}`, times);
      for (const times of runs) expect(times.rowsInDom).toBeLessThan(200);
    }
  },
  300_000,
);

it.skipIf(!heavy)(
  "renders no sidebar row while a background thread streams 50 deltas a second",
  async () => {
    const engine = engineWith(1_000);
    engine.state.lastThread = "t0";
    engine.thread("t5").messages = [newMessage("r5", { role: "assistant", status: "streaming" })];
    const page = await openTimed(engine);
    await withTiming(page);
    await bootTimes(page);
    // The boot's own row renders are over once their count holds over frames.
    await untilAtRest(page, "the sidebar's row renders after boot", "window.quorbelinRowRenders ?? 0", 10);
    const before = await page.evaluate(() => window.quorbelinRowRenders ?? 0);
    const flushed = () => page.evaluate(() => performance.getEntriesByName("store:flush").reduce((sum, entry) => sum + ((entry as PerformanceMeasure).detail?.events ?? 0), 0));
    const flushedBefore = await flushed();
    const script = Array.from({ length: 100 }, (_, index) => ({ threadId: "t5", event: { type: "textDelta", messageId: "r5", text: `w${index} ` } }));
    // Paced at 50 a second, the rate being measured.
    await page.evaluate(async (envelopes) => {
      for (const envelope of envelopes) {
        window.__quorbelin!.e!("agent-event", envelope);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    }, script);
    // Every delta has been applied (background threads flush about once a second), and whatever rows
    // the flushes rendered have rendered once the count holds over frames.
    await expect.poll(async () => (await flushed()) - flushedBefore, { timeout: 20_000 }).toBeGreaterThanOrEqual(script.length);
    await untilAtRest(page, "the sidebar's row renders after the stream", "window.quorbelinRowRenders ?? 0", 10);
    const renders = (await page.evaluate(() => window.quorbelinRowRenders ?? 0)) - before;
    const flushes = await page.evaluate(() => performance.getEntriesByName("store:flush").length);
    report("workspace-background-stream", { deltas: script.length, seconds: 2, rowRenders: renders, flushes });
    expect(renders).toBe(0);
    await page.context().close();
  },
  120_000,
);

it.skipIf(!heavy)(
  "applies one text delta to threads of 100 and 100,000 messages",
  async () => {
    const results: Record<string, number> = {};
    for (const size of [100, 100_000]) {
      const engine = new FakeEngine();
      const messages = Array.from({ length: size }, (_, index) => newMessage(`m${index}`, { createdAt: index, text: "x" }));
      messages[size - 1] = newMessage("last", { role: "assistant", status: "streaming", createdAt: size });
      engine.state.threads = [newThread("big", { messages })];
      engine.state.lastThread = "big";
      const page = await openTimed(engine);
      await withTiming(page);
      await page.waitForFunction(() => document.querySelector("[data-testid=chat-title]") !== null, null, { timeout: 60_000 });
      const samples = await page.evaluate(async () => {
        const times: number[] = [];
        for (let round = 0; round < 20; round++) {
          performance.clearMeasures("store:flush");
          window.__quorbelin!.e!("agent-event", { threadId: "big", event: { type: "textDelta", messageId: "last", text: "y" } });
          // The store applies the delta in its next flush, about a tenth of a second later.
          const deadline = performance.now() + 20_000;
          while (!performance.getEntriesByName("store:flush").length) {
            if (performance.now() > deadline) throw new Error(`the store never flushed the delta of round ${round}`);
            await new Promise((resolve) => requestAnimationFrame(resolve));
          }
          times.push(performance.getEntriesByName("store:flush")[0].duration);
        }
        return times.sort((a, b) => a - b);
      });
      results[`median${size}Ms`] = Math.round(samples[Math.floor(samples.length / 2)] * 1000) / 1000;
      await page.context().close();
    }
    report("workspace-text-delta", { ...results, ratio: Math.round((results.median100000Ms / Math.max(results.median100Ms, 0.001)) * 10) / 10 });
  },
  180_000,
);
