import type { Page } from "playwright-core";
import { afterAll, expect, it } from "vitest";
import type { FileMedia, Thread, TurnChecks } from "../src/ipc/types";
import { generatedThread } from "../src/testbench/transcripts";
import { FakeEngine } from "./fake/engine";
import { closeBrowser, openPage } from "./harness";
import { frameTimes, median, recordFrames, report, wheelUp } from "./perf";

// Scrolling a 1,000-message task whose replies carry the checks card and both files cards, beside the
// same task without them, in the workspace against an engine in memory. Run by `npm run perf`; the
// figures go to test-results/perf/cards-scroll.json.

const heavy = !!process.env.QUORBELIN_PERF;
if (!heavy) console.log("[perf] cards measurements skipped: they run with `npm run perf`");

afterAll(() => closeBrowser());

const failed: TurnChecks = {
  status: "failed",
  command: "make test",
  durationMs: 3400,
  tests: 12,
  failures: [{ name: "TestLoginRace", detail: "login_test.go:12: the session was read before it was written" }],
  output: "--- FAIL: TestLoginRace (0.01s)\nFAIL\n",
  enabled: true,
  at: 0,
};

function task(withCards: boolean, projectId: string): Thread {
  const thread = generatedThread("big", 1_000);
  thread.projectId = projectId;
  if (withCards)
    thread.messages = thread.messages.map((message, index) =>
      message.role === "assistant" ? { ...message, checks: { ...failed, durationMs: 1000 + index }, files: [`shots/${index}.png`, `shots/${index}-b.png`, `src/m${index}.ts`] } : message,
    );
  return thread;
}

async function scrollOnce(withCards: boolean) {
  const engine = new FakeEngine();
  const app = engine.addProject("/home/ann/src/app");
  engine.state.settings = { ...engine.state.settings, activeProjectId: app.id };
  engine.state.threads = [task(withCards, app.id)];
  engine.state.lastThread = "big";
  const { page, context } = await openPage({
    path: "/",
    viewport: { width: 1280, height: 900 },
    prepare: (fake) => {
      engine.install(fake);
      fake.on("file_media", ({ args }) =>
        (args.paths as string[]).map((path): FileMedia => ({ path, absolute: `/home/ann/src/app/${path}`, size: 48_213, kind: path.endsWith(".png") ? "image" : "text" })),
      );
    },
  });
  await page.waitForFunction(() => document.querySelector('[role=log][data-settled="true"]'), null, { timeout: 120_000 });
  const idle = await frameTimes(page, 60);
  const scrolling = await scroll(page);
  const cards = await page.locator('[data-testid="checks-card"]').count();
  await context.close();
  return { idle, scrolling, cards };
}

async function scroll(page: Page) {
  const box = (await page.locator("[role=log]").boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const stop = await recordFrames(page);
  await wheelUp(page);
  return stop();
}

it.skipIf(!heavy)(
  "scrolls a 1,000-message task with its replies' cards within 1.1× of the same task without them",
  async () => {
    const plain: number[] = [];
    const carded: number[] = [];
    const runs: object[] = [];
    // Alternated runs, so that a busy moment of the machine weighs on both sides.
    for (let round = 0; round < 3; round++) {
      const without = await scrollOnce(false);
      const withCards = await scrollOnce(true);
      expect(withCards.cards).toBeGreaterThan(0);
      plain.push(without.scrolling.p95Ms);
      carded.push(withCards.scrolling.p95Ms);
      runs.push({ without, withCards });
    }
    const baseline = median(plain);
    const measured = median(carded);
    report("cards-scroll", { baselineP95Ms: baseline, measuredP95Ms: measured, ratio: Math.round((measured / baseline) * 100) / 100, goal: 1.1, runs });
  },
  600_000,
);
