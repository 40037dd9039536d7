import type { Page } from "playwright-core";
import { afterAll, expect, it } from "vitest";
import { FakeEngine, newMessage, newThread } from "./fake/engine";
import { closeBrowser, openPage } from "./harness";
import { report } from "./perf";

// Typing in the composer, the hot path of the page: keystroke-to-paint in a draft of 100,000 characters
// that holds a 5,000-line code block, beside an empty draft, and the same long draft with and without
// the window's key dispatcher. Run by `npm run perf`; figures go to test-results/perf/composer-typing.json
// and composer-key-dispatch.json. They are reported, not held as timed limits.

const heavy = !!process.env.QUORBELIN_PERF;
if (!heavy) console.log("[perf] composer typing skipped: it runs with `npm run perf`");

afterAll(() => closeBrowser());

/**
 * A draft of `total` characters: prose, a closed code block of `lines` lines, prose to fill up. The
 * typing happens at the end, in that prose, outside the block: the block must fit whole.
 */
function bigDraft(total: number, lines: number): string {
  const code = Array.from({ length: lines }, (_, i) => `let a${i} = ${i};`).join("\n");
  const head = "Please look at this code and tell me what it does.\n\n```ts\n" + code + "\n```\n\n";
  if (head.length > total) throw new Error(`a ${lines}-line block does not fit in ${total} characters`);
  const fill = "The rest of the message keeps going with plain prose about the change. ";
  let text = head;
  while (text.length < total) text += fill;
  return text.slice(0, total);
}

/** `keyDispatch: false` opens the bench build's page without the window's key-down shortcut dispatcher. */
async function openWithDraft(draft: string, keyDispatch = true): Promise<Page> {
  const engine = new FakeEngine();
  engine.state.threads.push(newThread("t1", { title: "typing", messages: [newMessage("m1", { text: "hello" })] }));
  engine.state.lastThread = "t1";
  const { page, context } = await openPage({ path: "/", prepare: (fake) => {
      engine.install(fake);
      fake.on("checkpoints", () => []);
    },
  });
  await context.addInitScript(
    ({ text, keyDispatch }) => {
      localStorage.setItem("quorbelin.drafts", JSON.stringify({ t1: text }));
      if (!keyDispatch) localStorage.setItem("quorbelin.bench.noKeyDispatch", "1");
    },
    { text: draft, keyDispatch },
  );
  await page.reload();
  await page.locator(".composer-editor").waitFor();
  return page;
}

/** Presses `count` keys at the end of the editor; each keystroke is timed from keydown to the next paint. */
async function typingTimes(page: Page, count: number) {
  await page.evaluate(() => {
    const held = window as unknown as { __keys?: number[] };
    if (held.__keys) return;
    const times: number[] = [];
    held.__keys = times;
    window.addEventListener(
      "keydown",
      (event) => {
        const start = event.timeStamp;
        requestAnimationFrame(() => setTimeout(() => times.push(performance.now() - start), 0));
      },
      true,
    );
  });
  await page.locator(".composer-editor").click();
  await page.keyboard.press("Control+End");
  // Only the typed keys count: the frame of the caret's move passes first.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
  await page.evaluate(() => void ((window as unknown as { __keys: number[] }).__keys.length = 0));
  // Each key once the one before it has been painted, so that every time is one keystroke's own.
  for (let i = 0; i < count; i++) {
    await page.keyboard.press(i % 10 === 9 ? "Space" : "KeyA");
    await page.waitForFunction((n) => (window as unknown as { __keys: number[] }).__keys.length >= n, i + 1);
  }
  return page.evaluate(() => {
    const sorted = [...(window as unknown as { __keys: number[] }).__keys].sort((a, b) => a - b);
    const at = (q: number) => Math.round(sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] * 10) / 10;
    return { keys: sorted.length, p50Ms: at(0.5), p95Ms: at(0.95), maxMs: at(1), times: sorted };
  });
}

it.skipIf(!heavy)(
  "types into a 100,000-character draft with a 5,000-line code block about as fast as into an empty one",
  async () => {
    const emptyPage = await openWithDraft("");
    const { times: _e, ...empty } = await typingTimes(emptyPage, 60);
    await emptyPage.context().close();

    const draft = bigDraft(100_000, 5_000);
    const bigPage = await openWithDraft(draft);
    const { times: _b, ...big } = await typingTimes(bigPage, 60);
    // Every keystroke reaches the kept draft once typing pauses.
    const stored = () => bigPage.evaluate(() => (JSON.parse(localStorage.getItem("quorbelin.drafts") ?? "{}") as { t1?: string }).t1?.length ?? 0);
    await expect.poll(stored).toBeGreaterThan(draft.length + 50);
    await bigPage.context().close();

    // The same draft with and without the key dispatcher, taking turns so that a change of the machine's
    // load falls on both: what the shortcuts cost each keystroke.
    const dispatchedPage = await openWithDraft(draft);
    const barePage = await openWithDraft(draft, false);
    const times = { dispatched: [] as number[], bare: [] as number[] };
    for (let turn = 0; turn < 4; turn++) {
      await dispatchedPage.bringToFront();
      times.dispatched.push(...(await typingTimes(dispatchedPage, 20)).times);
      await barePage.bringToFront();
      times.bare.push(...(await typingTimes(barePage, 20)).times);
    }
    await dispatchedPage.context().close();
    await barePage.context().close();
    const spread = (values: number[]) => {
      const sorted = [...values].sort((a, b) => a - b);
      const round = (ms: number) => Math.round(ms * 10) / 10;
      return { keys: sorted.length, minMs: round(sorted[0]), p50Ms: round(sorted[Math.floor(sorted.length / 2)]), maxMs: round(sorted.at(-1)!) };
    };

    const ratio = (a: number, b: number) => Math.round((a / Math.max(1, b)) * 100) / 100;
    report("composer-typing", { empty, big, draftCharacters: draft.length, ratioP95: ratio(big.p95Ms, empty.p95Ms) });
    const withDispatcher = spread(times.dispatched);
    const withoutDispatcher = spread(times.bare);
    report("composer-key-dispatch", { withDispatcher, withoutDispatcher, ratioP50: ratio(withDispatcher.p50Ms, withoutDispatcher.p50Ms), goal: 1.1 });
  },
  180_000,
);
