import type { Page } from "playwright-core";
import { afterAll, expect, it } from "vitest";
import type { LogChunk } from "../src/ipc/types";
import { FakeEngine } from "./fake/engine";
import { channelId } from "./fake/wire";
import { closeBrowser, openPage, type OpenedPage } from "./harness";
import { frameTimes, median, recordFrames, report } from "./perf";

// The bottom panel's speed in Chromium. A terminal flooded with 20 MB of output in 4 KiB frames through
// the channel, against the same chunks written straight into an emulator, with the echo of keys typed
// meanwhile; and the Output tab following a log that grows by 10,000 lines a read, against the idle page.
// Run by `npm run perf`; figures go to test-results/perf/.

const heavy = !!process.env.QUORBELIN_PERF;
if (!heavy) console.log("[perf] panel measurements skipped: they run with `npm run perf`");

afterAll(() => closeBrowser());

const FRAME = 4096;
const TOTAL = 20 * 1024 * 1024;
/** Frames joined into one evaluated script, as the native side joins a fast stream's messages. */
const PER_SCRIPT = 16;

/** 4 KiB of printable lines (digits only, so a typed letter's echo can be told apart). */
function chunk(index: number): string {
  const line = `${String(index).padStart(8, "0")} 0123456789 0123456789 0123456789 0123456789 0123456789 0123456789\r\n`;
  return line.repeat(Math.ceil(FRAME / line.length)).slice(0, FRAME);
}

async function openWithTerminal(): Promise<OpenedPage & { channel: () => number }> {
  const engine = new FakeEngine();
  const project = engine.addProject("/home/ann/src/app");
  engine.state.settings = { ...engine.state.settings, activeProjectId: project.id };
  let channel = 0;
  const opened = await openPage({
    path: "/",
    viewport: { width: 1280, height: 800 },
    prepare: (fake) => {
      engine.install(fake);
      fake
        .on("terminal_shells", () => [])
        .on("terminal_list", () => [])
        .on("terminal_spawn", ({ args }) => {
          channel = channelId(args.onFrame)!;
          return { attachment: 1, info: { id: 1, name: "bash", cwd: "/", running: true, exitCode: null }, screen: "" };
        })
        .on("terminal_write", ({ args }) => {
          // The shell echoes what is typed.
          void fake.send(channel, [{ type: "output", data: String(args.data) }]);
          return null;
        })
        .on("terminal_resize", () => null)
        .on("terminal_close", () => null);
    },
  });
  await opened.page.waitForFunction(() => !!document.querySelector('[aria-label="Tasks"]'));
  await opened.page.keyboard.press("Control+Backquote");
  await opened.page.waitForFunction(() => !!document.querySelector('[aria-label="Terminal"] .xterm-rows'));
  return { ...opened, channel: () => channel };
}

/** Installs, in the page, an emulator like the panel's, of the same size, for the direct writes. */
async function installDirect(page: Page): Promise<void> {
  await page.evaluate(() => {
    const bench = (window as unknown as { __quorbelinTerminals: { make: (options: object) => { emulator: { write(data: string, done?: () => void): void; open(element: HTMLElement): void }; fit: { fit(): void } } } }).__quorbelinTerminals;
    const area = document.querySelector('[aria-label="Terminal"]') as HTMLElement;
    const box = area.getBoundingClientRect();
    const element = document.createElement("div");
    element.style.cssText = `position:fixed;left:0;top:0;width:${box.width}px;height:${box.height}px;z-index:1000;background:#000`;
    document.body.append(element);
    const made = bench.make({});
    made.emulator.open(element);
    made.fit.fit();
    (window as unknown as { __direct: unknown }).__direct = {
      write: (chunks: string[]) => chunks.forEach((data) => made.emulator.write(data)),
      written: () => new Promise<void>((resolve) => made.emulator.write("", resolve)),
      remove: () => element.remove(),
    };
  });
}

it.skipIf(!heavy)(
  "keeps 20 MB of terminal output through the channel within 1.5× writing it straight into the emulator, and reports the echo of keys typed meanwhile",
  async () => {
    const { page, fake, context, channel } = await openWithTerminal();
    const frames = TOTAL / FRAME;
    const batches = Array.from({ length: frames / PER_SCRIPT }, (_, batch) => Array.from({ length: PER_SCRIPT }, (_, index) => chunk(batch * PER_SCRIPT + index)));

    // Key-downs in the terminal and the echoes the channel hands on, timed in the page.
    await page.evaluate(() => {
      const state = { down: [] as number[], echoed: [] as number[] };
      (window as unknown as { __echo: typeof state }).__echo = state;
      document.addEventListener("keydown", () => state.down.push(performance.now()), true);
      const hub = (window as unknown as { __quorbelin: { c: (id: number, seq: number, payload: { data?: string }) => void } }).__quorbelin;
      const deliver = hub.c;
      hub.c = (id, seq, payload) => {
        deliver(id, seq, payload);
        if (payload?.data === "q") state.echoed.push(performance.now());
      };
    });

    const flood = async () => {
      const start = await page.evaluate(() => performance.now());
      for (const batch of batches) await fake.send(channel(), batch.map((data) => ({ type: "output", data })));
      const end = await page.evaluate(async () => {
        await (window as unknown as { __quorbelinTerminals: { list: { whenWritten(): Promise<void> } } }).__quorbelinTerminals.list.whenWritten();
        return performance.now();
      });
      return end - start;
    };
    const channelRuns: number[] = [];
    const directRuns: number[] = [];
    for (let run = 0; run < 3; run += 1) {
      channelRuns.push(await flood());
      await installDirect(page);
      const directStart = await page.evaluate(() => performance.now());
      for (const batch of batches) await page.evaluate((chunks) => (window as unknown as { __direct: { write(chunks: string[]): void } }).__direct.write(chunks), batch);
      const directEnd = await page.evaluate(async () => {
        const direct = (window as unknown as { __direct: { written(): Promise<void>; remove(): void } }).__direct;
        await direct.written();
        direct.remove();
        return performance.now();
      });
      directRuns.push(directEnd - directStart);
    }

    // Once more through the channel, typing a key every 50 ms meanwhile, for the echo's figures.
    let flooding = true;
    const typing = (async () => {
      while (flooding) {
        await page.keyboard.press("q");
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    })();
    await flood();
    flooding = false;
    await typing;

    const echo = await page.evaluate(() => {
      const state = (window as unknown as { __echo: { down: number[]; echoed: number[] } }).__echo;
      const count = Math.min(state.down.length, state.echoed.length);
      return Array.from({ length: count }, (_, index) => state.echoed[index] - state.down[index]).sort((a, b) => a - b);
    });
    const p95 = echo.length ? echo[Math.min(echo.length - 1, Math.floor(echo.length * 0.95))] : 0;
    const channelMs = median(channelRuns);
    const directMs = median(directRuns);
    const ratio = Math.round((channelMs / directMs) * 100) / 100;
    report("panel-terminal-flood", {
      megabytes: TOTAL / 1024 / 1024,
      frameBytes: FRAME,
      channelMs: Math.round(channelMs),
      directMs: Math.round(directMs),
      ratio,
      goal: 1.5,
      echoKeys: echo.length,
      echoP95Ms: Math.round(p95 * 10) / 10,
      runs: { channel: channelRuns.map(Math.round), direct: directRuns.map(Math.round) },
    });
    expect(echo.length).toBeGreaterThan(0);
    expect(ratio).toBeLessThanOrEqual(1.5);
    await context.close();
  },
  600_000,
);

it.skipIf(!heavy)(
  "follows a log to 100,000 lines at 10,000 a read, keeping 20,000 lines with frames within 1.2× the idle page",
  async () => {
    const engine = new FakeEngine();
    const { page, context } = await openPage({
      path: "/",
      viewport: { width: 1280, height: 800 },
      prepare: (fake) => {
        engine.install(fake);
        fake.on("log_channels", () => ["main.log"]).on("read_log", ({ args }): LogChunk => ({ text: "", offset: Number(args.offset), reset: false, file: "main" }));
      },
    });
    await page.waitForFunction(() => !!document.querySelector('[aria-label="Tasks"]'));
    // The log's reads are answered inside the page: the test bridge takes longer to carry 700 kB than the
    // page takes to show it, and would be measured instead. Each answer is JSON text, as the window's is.
    await page.evaluate(() => {
      const reads: string[] = [];
      let written = 0;
      for (let read = 0; read < 10; read++) {
        const lines: string[] = [];
        for (let index = 0; index < 10_000; index += 1, written += 1) {
          lines.push(`2026-12-17 10:00:00.${String(written % 1000).padStart(3, "0")} [${written % 7 === 0 ? "warning" : "info"}] line ${written} of the followed log\n`);
        }
        reads.push(lines.join(""));
      }
      const state = { growing: false, offset: 0 };
      (window as unknown as { __log: typeof state }).__log = state;
      const held = window as unknown as { __quorbelinFakePost: (text: string) => Promise<string> };
      const bridge = held.__quorbelinFakePost;
      held.__quorbelinFakePost = (text: string) => {
        const call = JSON.parse(text) as { id: number; cmd: string; args: { offset: number } };
        if (call.cmd !== "read_log") return bridge(text);
        // Once growing, each read finds the next 10,000 lines, until the log holds 100,000.
        const next = state.growing ? reads.shift() ?? "" : "";
        state.offset = call.args.offset + next.length;
        return Promise.resolve(JSON.stringify({ id: call.id, ok: true, value: { text: next, offset: state.offset, reset: false, file: "main" } }));
      };
    });
    await page.keyboard.press("Control+Shift+U");
    await page.waitForFunction(() => !!document.querySelector('[role="log"][aria-label="Output"]'));
    const idle = await frameTimes(page, 120);

    const stop = await recordFrames(page);
    await page.evaluate(() => ((window as unknown as { __log: { growing: boolean } }).__log.growing = true));
    await page
      .waitForFunction(() => document.querySelector('[role="log"]')?.lastElementChild?.textContent?.endsWith("line 99999 of the followed log"), null, {
        timeout: 60_000,
        polling: 200,
      })
      .catch(async (error: unknown) => {
        const last = await page.evaluate(() => document.querySelector('[role="log"]')?.lastElementChild?.textContent?.slice(-80) ?? "no line");
        throw new Error(`the log stopped at "${last}"`, { cause: error });
      });
    // The frames are counted until every line held is drawn (or 10 s more, on a machine too busy for it).
    await page
      .waitForFunction(() => [...document.querySelector('[role="log"]')!.children].every((block) => block.childElementCount > 0), null, {
        timeout: 10_000,
        polling: 200,
      })
      .catch(() => {});
    const following = await stop();
    const lines = await page.evaluate(() => Number((document.querySelector('[role="log"]') as HTMLElement).dataset.lines));
    const ratio = Math.round((following.p95Ms / Math.max(idle.p95Ms, 1)) * 100) / 100;
    report("panel-log-follow", { lines, idleP95Ms: idle.p95Ms, followingP95Ms: following.p95Ms, ratio, goal: 1.2, following, idle });
    expect(lines).toBe(20_000);
    expect(ratio).toBeLessThanOrEqual(1.2);
    await context.close();
  },
  120_000,
);
