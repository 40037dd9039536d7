import { readFileSync, statSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { afterAll, expect, it } from "vitest";
import { closeBrowser, openPage } from "./harness";
import { median, recordFrames, report, wheelUp } from "./perf";

// What diagrams and artifacts cost the page: the size of the page's first scripts (Mermaid stays out
// of them), and scrolling 1,000 messages whose replies each carry a code block and a diagram beside the
// same thread without them. Run by `npm run perf`; figures go to test-results/perf/.

const heavy = !!process.env.QUORBELIN_PERF;
if (!heavy) console.log("[perf] artifact measurements skipped: they run with `npm run perf`");

afterAll(() => closeBrowser());

// The first scripts of the built page before replies drew diagrams (the build of main that this
// change started from), in bytes.
const FIRST_SCRIPTS_BASELINE = 269_352;

it.skipIf(!heavy)("keeps Mermaid out of the page's first scripts, which grow by at most 10 kB", () => {
  const dist = fileURLToPath(new URL("../dist/", import.meta.url));
  const html = readFileSync(`${dist}index.html`, "utf8");
  const head = html.slice(0, html.indexOf("</head>"));
  const first = [...head.matchAll(/(?:src|href)="\/(assets\/[^"]+\.js)"/g)].map((match) => match[1]);
  const bytes = first.reduce((sum, name) => sum + statSync(`${dist}${name}`).size, 0);
  report("artifacts-first-scripts", { scripts: first.length, baselineBytes: FIRST_SCRIPTS_BASELINE, bytes, growthBytes: bytes - FIRST_SCRIPTS_BASELINE, goalBytes: 10_240 });
  expect(first.filter((name) => /mermaid|cytoscape|dagre|elk/i.test(name))).toEqual([]);
  for (const name of first) expect(readFileSync(`${dist}${name}`, "utf8")).not.toMatch(/flowchart-v2|securityLevel/);
  expect(bytes - FIRST_SCRIPTS_BASELINE).toBeLessThanOrEqual(10_240);
});

/** Scrolls the test bench's 1,000-message thread upward one wheel step a frame; the frame times. */
async function scrollThread(rich: boolean) {
  const { page, context } = await openPage({ viewport: { width: 1280, height: 900 } });
  await page.evaluate((withArtifacts) => {
    const thread = window.__bench.generatedThread("big", 1000);
    if (withArtifacts) {
      thread.messages = thread.messages.map((message, index) => {
        if (message.role !== "assistant") return message;
        const text = `${message.text}\n\n\`\`\`ts\nexport function step${index}(value: number): number {\n  return value * ${index} + 1;\n}\n\`\`\`\n\n\`\`\`mermaid\nflowchart LR\n  A${index}[Read] --> B${index}[Check ${index}] --> C${index}[Write]\n\`\`\``;
        return { ...message, text, parts: message.parts.map((part) => (part.type === "text" ? { ...part, text } : part)) };
      });
    }
    window.__bench.transcriptThread.set(thread);
  }, rich);
  await page.waitForFunction(() => document.querySelector("[role=log]")?.getAttribute("data-settled") === "true", null, { timeout: 60_000 });
  // The diagrams in view at the bottom drawn first: Mermaid's load is not part of scrolling.
  if (rich)
    await page.waitForFunction(
      () => {
        const shown = document.querySelectorAll("[data-artifact=mermaid]").length;
        return shown > 0 && document.querySelectorAll("[data-diagram] svg").length === shown;
      },
      null,
      { timeout: 60_000 },
    );
  const box = (await page.locator("[role=log]").boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const drawnBefore = await page.evaluate(() => performance.getEntriesByName("diagram:draw").length);
  const stop = await recordFrames(page);
  await wheelUp(page);
  const frames = await stop();
  const diagrams = await page.evaluate(() => document.querySelectorAll("[data-artifact=mermaid]").length);
  const drawnWhileScrolling = (await page.evaluate(() => performance.getEntriesByName("diagram:draw").length)) - drawnBefore;
  await context.close();
  return { ...frames, diagrams, drawnWhileScrolling };
}

it.skipIf(!heavy)(
  "scrolls 1,000 messages with a code block and a diagram per reply as smoothly as without them",
  async () => {
    const plain = [], rich = [];
    // Taken in turns, three times each: the median says more than one run on a shared machine.
    for (let round = 0; round < 3; round++) {
      plain.push(await scrollThread(false));
      rich.push(await scrollThread(true));
    }
    expect(rich.every((run) => run.diagrams > 0)).toBe(true);
    const baseline = median(plain.map((run) => run.p95Ms));
    const measured = median(rich.map((run) => run.p95Ms));
    report("artifacts-scroll-1000", { baselineP95Ms: baseline, measuredP95Ms: measured, ratio: Math.round((measured / baseline) * 100) / 100, goal: 1.1, plain, rich });
    expect(measured / baseline).toBeLessThanOrEqual(1.1);
  },
  300_000,
);
