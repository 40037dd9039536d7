// What every browser test file uses: a page of the built bench (or the real page) with the fake native
// layer installed, and the output folder for screenshots and measurements.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { inject } from "vitest";
import { FakeNative } from "./fake/native";

export const outputDir = fileURLToPath(new URL("../test-results", import.meta.url));

let browser: Browser | undefined;

export async function connectBrowser(): Promise<Browser> {
  browser ??= await chromium.connect(inject("wsEndpoint"));
  return browser;
}

export async function closeBrowser(): Promise<void> {
  await browser?.close();
  browser = undefined;
}

export interface OpenedPage {
  context: BrowserContext;
  page: Page;
  fake: FakeNative;
  /** Requests that left the page's own origin (the page must load nothing from elsewhere). */
  foreignRequests: string[];
  /** Errors the page reported: uncaught exceptions and console errors. */
  pageErrors: string[];
}

export interface OpenOptions {
  path?: string;
  reducedMotion?: "reduce" | "no-preference";
  viewport?: { width: number; height: number };
  /** Runs before the page loads, to set up the fake's answers. */
  prepare?: (fake: FakeNative) => void;
}

export async function openPage(options: OpenOptions = {}): Promise<OpenedPage> {
  const origin = inject("origin");
  const context = await (await connectBrowser()).newContext({
    viewport: options.viewport ?? { width: 1280, height: 900 },
    reducedMotion: options.reducedMotion ?? "no-preference",
  });
  const page = await context.newPage();
  const fake = new FakeNative();
  options.prepare?.(fake);
  await fake.install(page, origin);
  const foreignRequests: string[] = [];
  const pageErrors: string[] = [];
  page.on("request", (request) => {
    const url = request.url();
    if (!url.startsWith(`${origin}/`) && !url.startsWith("data:")) foreignRequests.push(url);
  });
  page.on("pageerror", (error) => pageErrors.push(error.message));
  page.on("console", (message) => {
    if (message.type() === "error") pageErrors.push(message.text());
  });
  await page.goto(`${origin}${options.path ?? "/testbench.html"}`);
  await page.waitForLoadState("load");
  return { context, page, fake, foreignRequests, pageErrors };
}

/** Writes a file under test-results/ and returns its path. */
export function writeOutput(name: string, data: string | Buffer): string {
  const file = join(outputDir, name);
  mkdirSync(join(file, ".."), { recursive: true });
  writeFileSync(file, data);
  return file;
}

/**
 * Waits until `expression` (evaluated in the page each animation frame) gives the same value in `frames`
 * frames in a row. The page's own follow-up work on a change (measuring rows, keeping a list in place,
 * rendering what a flush brought) happens from frame to frame, so a value that held over frames is where
 * that work left it. On the deadline it says what it waited for and the last value.
 */
export async function untilAtRest(page: Page, what: string, expression: string, frames = 5): Promise<void> {
  await page.evaluate(() => {
    (window as unknown as { __rest: unknown }).__rest = { last: undefined, same: 0 };
  });
  const check = `(() => {
    const rest = window.__rest;
    const value = JSON.stringify(${expression});
    rest.same = value === rest.last ? rest.same + 1 : 0;
    rest.last = value;
    return rest.same >= ${frames};
  })()`;
  try {
    await page.waitForFunction(check, null, { polling: "raf", timeout: 20_000 });
  } catch (error) {
    const last = await page.evaluate(() => (window as unknown as { __rest: { last: string } }).__rest.last).catch(() => "unknown");
    throw new Error(`gave up waiting for ${what} to hold for ${frames} frames; last value ${last}`, { cause: error });
  }
}
