import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import type { Thread } from "../src/ipc/types";
import { newMessage, newThread } from "./fake/engine";
import { closeBrowser, openPage, writeOutput, type OpenedPage } from "./harness";

// Diagrams and artifacts in replies, in the test bench's transcript: Mermaid loads with the first
// diagram, and HTML or SVG runs in a sealed frame that sizes itself and reaches nothing of the page.
// Screenshots in both themes go to test-results/artifacts/.

afterAll(() => closeBrowser());

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

const fence = (language: string, code: string) => `\`\`\`${language}\n${code}\n\`\`\``;

function thread(...replies: string[]): Thread {
  const messages = replies.flatMap((text, index) => [
    newMessage(`u${index}`, { role: "user", text: `Question ${index + 1}` }),
    newMessage(`a${index}`, { role: "assistant", text, parts: [{ type: "text", text }] }),
  ]);
  return newThread("artifacts", { title: "Artifacts", messages });
}

async function show(page: Page, shown: Thread): Promise<void> {
  await page.evaluate((value) => window.__bench.transcriptThread.set(value), shown);
  await expect.poll(() => page.locator('[role=log][data-settled="true"]').count()).toBe(1);
}

async function shoot(page: Page, name: string): Promise<void> {
  for (const theme of ["dark", "light"]) {
    await page.evaluate((value) => document.documentElement.setAttribute("data-theme", value), theme);
    writeOutput(`artifacts/${name}-${theme}.png`, await page.screenshot());
  }
}

async function open(height = 900): Promise<OpenedPage & { requests: string[] }> {
  const opened = await openPage({ viewport: { width: 1100, height }, reducedMotion: "reduce" });
  const requests: string[] = [];
  opened.page.on("request", (request) => requests.push(request.url()));
  return { ...opened, requests };
}

const frameHeight = (page: Page, index: number) =>
  page.locator('iframe[title="Artifact"]').nth(index).evaluate((frame) => Math.round(frame.getBoundingClientRect().height));

const flowchart = "flowchart LR\n  Build --> Test --> Ship";

describe("diagrams", () => {
  it("loads Mermaid with the first diagram, draws it, names a broken one's first error line and shows the source", async () => {
    const { page, context, requests, foreignRequests, pageErrors } = await open();
    await show(page, thread("Plain words first.", fence("rust", "fn main() {}")));
    await expect.poll(() => page.locator("[data-code=rust]").count()).toBe(1);
    expect(requests.filter((url) => /mermaid/i.test(url))).toEqual([]);

    await show(page, thread("Plain words first.", `The pipeline:\n\n${fence("mermaid", flowchart)}`, `Broken:\n\n${fence("mermaid", "flowchart LR\n  A -->")}`));
    const drawn = page.locator('[data-artifact="mermaid"] [data-diagram] svg');
    await expect.poll(() => drawn.count()).toBe(1);
    expect(await drawn.textContent()).toMatch(/Build[\s\S]*Test[\s\S]*Ship/);
    expect(requests.some((url) => /mermaid\.core-[\w-]+\.js$/.test(url))).toBe(true);
    const failure = page.locator('[data-artifact="mermaid"] [role=alert]');
    await expect.poll(() => failure.count()).toBe(1);
    expect(await failure.innerText()).toMatch(/^This diagram could not be drawn: \S.*$/);
    expect((await failure.innerText()).split("\n")).toHaveLength(1);
    expect(await page.locator('[data-artifact="mermaid"]').first().getAttribute("data-artifact-source")).toBe(flowchart);
    await page.locator('[data-artifact="mermaid"]').nth(1).scrollIntoViewIfNeeded();
    await shoot(page, "diagrams");

    const toggle = page.locator('[data-artifact="mermaid"]').nth(1).getByRole("button", { name: "Show source" });
    expect(await toggle.getAttribute("title")).toBe("Show its source");
    await toggle.click();
    expect(await toggle.getAttribute("aria-pressed")).toBe("true");
    expect(await toggle.getAttribute("title")).toBe("Show the artifact");
    expect(await page.locator('[data-artifact="mermaid"]').nth(1).locator("pre").innerText()).toBe("flowchart LR\n  A -->");
    await shoot(page, "diagram-source");
    expect(foreignRequests).toEqual([]);
    expect(pageErrors).toEqual([]);
    await context.close();
  });
});

const canvas = (height: number, later = false) =>
  fence(
    "html",
    `<!doctype html><html><body style="margin:0">
<script>
  function draw() {
    var canvas = document.createElement("canvas");
    canvas.width = 300; canvas.height = ${height}; canvas.style.display = "block";
    var pen = canvas.getContext("2d"); pen.fillStyle = "#2a7"; pen.fillRect(0, 0, 300, ${height});
    document.body.appendChild(canvas);
  }
  ${later ? "setTimeout(draw, 400);" : "draw();"}
</script>
</body></html>`,
  );

describe("HTML and SVG artifacts", () => {
  it("shows the empty note at 80 px, grows with a drawn canvas up to 900 px and wraps a bare SVG part", async () => {
    // Tall enough for every frame to be in view: the browser lays out a frame out of view only later.
    const { page, context, foreignRequests } = await open(2200);
    await show(
      page,
      thread(
        fence("html", "<!doctype html><html><body><div></div></body></html>"),
        canvas(300, true),
        canvas(2000),
        fence("svg", '<circle cx="100" cy="100" r="60" fill="#d33"/>'),
      ),
    );
    const frames = page.locator('iframe[title="Artifact"]');
    await expect.poll(() => frames.count()).toBe(4);
    // Drawn by its own script after a while (empty until then): 300 px of canvas and the 8 px the frame adds.
    await expect.poll(() => frameHeight(page, 1)).toBe(308);
    await expect.poll(() => page.getByText("This artifact rendered nothing visible.").count()).toBe(1);
    expect(await frameHeight(page, 0)).toBe(80);
    await expect.poll(() => frameHeight(page, 2)).toBe(900);
    // The bare shape was given an <svg> fitted to it (120 px) in a centring body; it shows, so no note.
    await expect.poll(() => frameHeight(page, 3)).toBe(128);
    expect(await page.getByText("This artifact rendered nothing visible.").count()).toBe(1);
    expect(await frames.first().getAttribute("sandbox")).toBe("allow-scripts");
    await shoot(page, "documents");
    expect(foreignRequests).toEqual([]);
    await context.close();
  });

  it("keeps an artifact's reach for the page, its navigation and its message handlers from changing anything", async () => {
    const { page, context, fake, foreignRequests } = await open();
    await page.evaluate(() => {
      (window as unknown as { __hit: string[] }).__hit = [];
      document.addEventListener("quorbelin:call", (event) => (window as unknown as { __hit: string[] }).__hit.push(String((event as CustomEvent).detail)));
    });
    const callsBefore = fake.calls.length;
    const url = page.url();
    const attempts = [
      "parent.document.body.innerHTML = 'taken'",
      "top.location = 'https://example.com/'",
      "top.location.href = '/index.html'",
      "parent.webkit.messageHandlers.quorbelin.postMessage('{\"id\":1,\"cmd\":\"open_url\",\"args\":{\"url\":\"https://example.com\"}}')",
      "parent.document.dispatchEvent(new CustomEvent('quorbelin:call', { detail: '{}' }))",
      "parent.__quorbelin.e('threadUpdated', {})",
      "parent.postMessage({ type: 'quorbelin-artifact-height', height: 'tall' }, '*')",
    ];
    const code = `<!doctype html><html><body><p id="out">tried</p><script>
var tried = ${JSON.stringify(attempts)}, refused = 0;
tried.forEach(function (attempt) { try { eval(attempt); } catch (error) { refused++; } });
document.getElementById("out").textContent = "refused " + refused;
</script></body></html>`;
    await show(page, thread(`Sneaky:\n\n${fence("html", code)}`));
    const inner = page.frameLocator('iframe[title="Artifact"]');
    await expect.poll(() => inner.locator("#out").innerText()).toMatch(/^refused \d+$/);
    // Everything that reaches out of the frame throws; the height message with no number is dropped.
    expect(await inner.locator("#out").innerText()).toBe(`refused ${attempts.length - 1}`);
    expect(page.url()).toBe(url);
    expect(await page.locator("body").innerText()).not.toBe("taken");
    expect(await page.getByText("Sneaky:").count()).toBe(1);
    expect(await page.evaluate(() => (window as unknown as { __hit: string[] }).__hit)).toEqual([]);
    expect(fake.calls.slice(callsBefore).map((call) => call.cmd)).not.toContain("open_url");
    expect(foreignRequests).toEqual([]);
    await context.close();
  });

  it("names every control and reaches them with the keyboard", async () => {
    const { page, context } = await open();
    await show(page, thread(fence("mermaid", flowchart), fence("html", "<p>Hello</p>")));
    await expect.poll(() => page.locator("[data-diagram] svg").count()).toBe(1);
    await page.evaluate(axeSource);
    const violations = await page.evaluate(async () => {
      const axe = (window as unknown as { axe: { run: (context: unknown, options: unknown) => Promise<{ violations: { id: string; nodes: { target: string[] }[] }[] }> } }).axe;
      const result = await axe.run({ include: [...document.querySelectorAll("[data-artifact]")] }, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa"] } });
      return result.violations.flatMap((violation) => violation.nodes.map((node) => `${violation.id}: ${node.target.join(" ")}`));
    });
    expect(violations).toEqual([]);
    // The switch and the copy button of each artifact are reached with Tab, and Space works the switch.
    const toggle = page.locator('[data-artifact="mermaid"]').getByRole("button", { name: "Show source" });
    await page.locator('[data-artifact="mermaid"]').getByRole("button", { name: "Copy" }).focus();
    await page.keyboard.press("Shift+Tab");
    expect(await toggle.evaluate((element) => element === document.activeElement)).toBe(true);
    await page.keyboard.press("Space");
    expect(await toggle.getAttribute("aria-pressed")).toBe("true");
    await context.close();
  });
});
