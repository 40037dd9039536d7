import type { Page } from "playwright-core";
import { afterAll, expect, it } from "vitest";
import type { FileChange } from "../src/ipc/types";
import { FakeEngine, newMessage, newThread } from "./fake/engine";
import { eventScript } from "./fake/wire";
import { closeBrowser, openPage } from "./harness";
import { median, report } from "./perf";

// The changes view's speed in Chromium: opening it on a working tree of 5,000 changed files beside 50,
// and taking in a "project-changed" event with a new list of the same size. Each figure runs from the
// key press or the event to the frame that painted its result. Run by `npm run perf`; the figures go to
// test-results/perf/changes.json.

const heavy = !!process.env.QUORBELIN_PERF;
if (!heavy) console.log("[perf] changes view measurements skipped: they run with `npm run perf`");

afterAll(() => closeBrowser());

function changes(count: number, mark: string): FileChange[] {
  return Array.from({ length: count }, (_, at) => ({
    path: `${mark}/dir${at % 40}/file${at}.ts`,
    status: at % 17 === 0 ? "deleted" : "modified",
    additions: (at * 7) % 300,
    deletions: (at * 3) % 90,
    staged: false,
  }));
}

async function openWith(count: number) {
  const engine = new FakeEngine();
  const app = engine.addProject("/home/ann/src/app");
  engine.state.settings = { ...engine.state.settings, activeProjectId: app.id };
  engine.state.changes = changes(count, "a");
  engine.state.threads.push(newThread("t1", { title: "Tidy", projectId: app.id, messages: [newMessage("u1", { text: "Hello" })] }));
  const opened = await openPage({ path: "/", prepare: (fake) => engine.install(fake) });
  await expect.poll(() => opened.page.getByRole("button", { name: `Open changes: ${count}` }).isVisible()).toBe(true);
  return { ...opened, app };
}

/** Runs `act` in the page and returns the time to the frame after `done` first holds. */
function timed(page: Page, act: string, done: string): Promise<number> {
  return page.evaluate(
    async ({ act, done }) => {
      // The script is compiled first: decoding the event's payload is the shell's share, the same for any view.
      const run = new Function(act);
      const start = performance.now();
      run();
      await new Promise<void>((resolve) => {
        const check = () => (new Function(`return (${done})`)() ? requestAnimationFrame(() => resolve()) : requestAnimationFrame(check));
        check();
      });
      return Math.round((performance.now() - start) * 10) / 10;
    },
    { act, done },
  );
}

const key = (digit: string) => `(document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key: "${digit}", code: "Digit${digit}", ctrlKey: true, bubbles: true }))`;
const viewShown = `document.querySelector('[data-testid="changes-view"] [data-change-path]') !== null`;
const viewGone = `document.querySelector('[data-testid="changes-view"]') === null`;

it.skipIf(!heavy)(
  "opens the changes view and takes in a new list: 5,000 changed files beside 50",
  async () => {
    const results: Record<string, { openMs: number; newListMs: number; rowsInDom: number }> = {};
    for (const count of [50, 5_000]) {
      const { page, context, app } = await openWith(count);
      const opens: number[] = [];
      const lists: number[] = [];
      for (let run = 0; run < 9; run++) {
        opens.push(await timed(page, key("2"), viewShown));
        const mark = `run${run}`;
        const event = eventScript("project-changed", { projectId: app.id, paths: [], branch: "main", changes: changes(count, mark) });
        lists.push(await timed(page, event, `document.querySelector('[data-testid="changes-view"] [data-change-path^="${mark}/"]') !== null`));
        await timed(page, key("1"), viewGone);
      }
      await timed(page, key("2"), viewShown);
      const rowsInDom = await page.evaluate(() => document.querySelectorAll("[data-change-path]").length);
      results[`files${count}`] = { openMs: median(opens), newListMs: median(lists), rowsInDom };
      await context.close();
    }
    const ratio = {
      open: Math.round((results.files5000.openMs / results.files50.openMs) * 100) / 100,
      newList: Math.round((results.files5000.newListMs / results.files50.newListMs) * 100) / 100,
    };
    report("changes", { ...results, ratio, goal: 2 });
    expect(results.files5000.rowsInDom).toBeLessThan(200);
  },
  300_000,
);
