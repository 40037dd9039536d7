import { afterAll, expect, it } from "vitest";
import { closeBrowser, openPage } from "./harness";
import { frameTimes, loadTiming, recordFrames, report } from "./perf";

// Reports how fast pages load and draw in Chromium (test-results/perf/*.json). Budgets are held by the
// screens that own them; this run only makes sure the measuring itself works.

afterAll(() => closeBrowser());

it("measures the page's load and the test bench's frames while it animates and streams", async () => {
  const page = await openPage({ path: "/" });
  const load = await loadTiming(page.page);
  report("index-load", load);
  expect(load.domContentLoadedMs).toBeGreaterThan(0);
  expect(load.firstContentfulPaintMs ?? load.firstPaintMs ?? load.loadMs).toBeGreaterThan(0);
  await page.context.close();

  const bench = await openPage();
  report("testbench-load", await loadTiming(bench.page));
  const idle = await frameTimes(bench.page, 30);
  report("testbench-frames", idle);
  expect(idle.frames).toBeGreaterThanOrEqual(30);

  // Frames while events arrive: 50 text deltas, 5 ms apart, through the whole event path.
  await bench.page.evaluate(() => window.__bench.ipc.onAgentEvent(() => {}));
  const stop = await recordFrames(bench.page);
  await bench.fake.playAgentEvents(
    "t1",
    Array.from({ length: 50 }, (_, index) => ({ type: "textDelta", messageId: "m1", text: `word${index} ` })),
    5,
  );
  const streaming = await stop();
  report("testbench-frames-events", streaming);
  expect(Number.isFinite(streaming.meanMs)).toBe(true);
  await bench.context.close();
}, 60_000);
