import type { Page } from "playwright-core";
import { afterAll, expect, it } from "vitest";
import { FakeEngine } from "./fake/engine";
import { FakeMcp, fakeTools } from "./fake/mcp";
import { closeBrowser, openPage, untilAtRest } from "./harness";
import { median, report } from "./perf";

// The MCP Servers page with 300 servers and 6,000 tools beside one with 10 servers: a keystroke in the
// search, from the input to the next painted frame, should cost at most twice as much; and while one
// server starts, the page's reading the lists every second draws no card whose server did not change.
// Run by `npm run perf`.

const heavy = !!process.env.QUORBELIN_PERF;
if (!heavy) console.log("[perf] MCP page measurements skipped: they run with `npm run perf`");

afterAll(() => closeBrowser());

function servers(count: number): FakeMcp {
  const mcp = new FakeMcp();
  mcp.budget = 128;
  for (let at = 0; at < count; at++) {
    const name = `server-${at}`;
    mcp.add(name, { command: "npx", args: ["-y", `@acme/${name}`] });
    mcp.tools.set(name, fakeTools(`tool${at}`, 20));
  }
  return mcp;
}

async function openMcp(mcp: FakeMcp): Promise<Page> {
  const { page } = await openPage({
    path: "/",
    viewport: { width: 1280, height: 800 },
    prepare: (native) => {
      new FakeEngine().install(native);
      mcp.install(native);
    },
  });
  await page.context().addInitScript(() => localStorage.setItem("quorbelinProfile", "1"));
  await page.reload();
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.getByRole("dialog", { name: "Settings" }).getByRole("button", { name: "MCP Servers" }).click();
  await expect.poll(() => page.locator("[data-card-id]").count()).toBeGreaterThan(0);
  return page;
}

/** Milliseconds from typing `text` into the search to the frame after it. */
function keystrokeToPaint(page: Page, text: string): Promise<number> {
  return page.evaluate(async (text) => {
    const field = document.querySelector<HTMLInputElement>('input[aria-label="Search MCP servers"]')!;
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    const start = performance.now();
    setValue.call(field, text);
    field.dispatchEvent(new Event("input", { bubbles: true }));
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return performance.now() - start;
  }, text);
}

/** The keystrokes of typing "tool1" and erasing it again: each matches many servers through their tools. */
const keystrokes = ["t", "to", "too", "tool", "tool1", "tool", "too", "to", "t", ""];

it.skipIf(!heavy)("answers a search keystroke with 300 servers and 6,000 tools within twice the time it takes with 10", async () => {
  const small = await openMcp(servers(10));
  const large = await openMcp(servers(300));
  const measure = async (page: Page) => {
    const times: number[] = [];
    for (const text of keystrokes) times.push(await keystrokeToPaint(page, text));
    return times;
  };
  // The two pages take turns, so that a change of the machine's load falls on both.
  const smallTimes: number[] = [];
  const largeTimes: number[] = [];
  for (let turn = 0; turn < 4; turn++) {
    smallTimes.push(...(await measure(small)));
    largeTimes.push(...(await measure(large)));
  }
  const round = (ms: number) => Math.round(ms * 10) / 10;
  const result = { median10Ms: round(median(smallTimes)), median300Ms: round(median(largeTimes)), max10Ms: round(Math.max(...smallTimes)), max300Ms: round(Math.max(...largeTimes)) };
  const ratio = round(result.median300Ms / Math.max(result.median10Ms, 0.001));
  report("settings-mcp-search", { ...result, ratio, goal: 2 });
  expect(ratio).toBeLessThanOrEqual(2);
  await small.context().close();
  await large.context().close();
}, 240_000);

it.skipIf(!heavy)("draws no unchanged card while one server starts, and only that card once it is ready", async () => {
  const mcp = servers(300);
  mcp.servers.get("server-0")!.startingReads = 1_000;
  const page = await openMcp(mcp);
  const reads = () => mcp.servers.get("server-0")!.startingReads;
  const renders = () => page.evaluate(() => window.quorbelinMcpCardRenders ?? 0);
  await untilAtRest(page, "the card renders after opening", "window.quorbelinMcpCardRenders ?? 0", 10);
  const before = await renders();
  const left = reads();
  // Two more reads of the lists while the server still starts.
  await expect.poll(reads, { timeout: 10_000 }).toBeLessThanOrEqual(left - 2);
  await untilAtRest(page, "the card renders after two reads", "window.quorbelinMcpCardRenders ?? 0", 10);
  const whileStarting = (await renders()) - before;

  mcp.servers.get("server-0")!.startingReads = 0;
  await expect.poll(() => page.locator("[data-card-id]").first().locator("[data-status]").getAttribute("data-status"), { timeout: 10_000 }).toBe("ready");
  await untilAtRest(page, "the card renders after the server is ready", "window.quorbelinMcpCardRenders ?? 0", 10);
  const onReady = (await renders()) - before - whileStarting;
  report("settings-mcp-poll", { cards: 300, tools: 6000, cardRendersWhileStarting: whileStarting, cardRendersOnReady: onReady, goal: 0 });
  expect(whileStarting).toBe(0);
  expect(onReady).toBe(1);
  await page.context().close();
}, 120_000);
