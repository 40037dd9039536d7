import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import type { ToolCall } from "../src/ipc/types";
import { FakeEngine, newMessage, newThread } from "./fake/engine";
import { closeBrowser, openPage, writeOutput } from "./harness";

// The subagent lineage panel in Chromium over the fake native layer: what it lists, its keyboard reach
// and names (axe-core), and stopping a subagent. Screenshots in both themes go to test-results/lineage/.

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

afterAll(() => closeBrowser());

const started = Date.now() - 65_000;
const task = (id: string, description: string, fields: Partial<ToolCall> = {}): ToolCall => ({
  id,
  name: "Task",
  summary: description,
  status: "running",
  subagent: { kind: "Explore", description, model: null, prompt: null },
  parent: null,
  startedAt: started,
  endedAt: null,
  ...fields,
});

async function openChat() {
  const engine = new FakeEngine();
  const tools = [
    task("t1", "Survey the login code", { status: "done", endedAt: started + 12_000 }),
    task("t2", "Find the race in the session store"),
    { ...task("g1", "Grep"), name: "Grep", summary: "session_lock", subagent: null, parent: "t2" },
    task("t3", "Write the regression test", { status: "pending", startedAt: null }),
  ];
  const thread = newThread("chat", {
    title: "Fix the login race",
    messages: [newMessage("u", { text: "Fix the login race." }), newMessage("a", { role: "assistant", status: "streaming", text: "Looking into it.", tools })],
  });
  engine.state.threads.push(thread);
  engine.state.lastThread = thread.id;
  const opened = await openPage({ path: "/", viewport: { width: 1280, height: 800 }, reducedMotion: "reduce", prepare: (fake) => engine.install(fake) });
  await expect.poll(() => opened.page.getByRole("complementary", { name: "Lineage" }).count()).toBe(1);
  return opened;
}

async function shoot(page: Page, name: string): Promise<void> {
  for (const theme of ["dark", "light"]) {
    await page.evaluate((value) => document.documentElement.setAttribute("data-theme", value), theme);
    writeOutput(`lineage/${name}-${theme}.png`, await page.screenshot());
  }
}

async function axeViolations(page: Page): Promise<string[]> {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (context: unknown, options: unknown) => Promise<{ violations: { id: string; nodes: { target: string[] }[] }[] }> } }).axe;
    const result = await axe.run(document.querySelector('[data-testid="lineage-panel"]'), {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa"] },
      rules: { "color-contrast": { enabled: false } },
    });
    return result.violations.flatMap((violation) => violation.nodes.map((node) => `${violation.id}: ${node.target.join(" ")}`));
  });
}

describe("the lineage panel", () => {
  it("lists the turn's subagents, names every control, reaches them with the keyboard and stops one", async () => {
    const { page, fake, context, pageErrors } = await openChat();
    const panel = page.getByRole("complementary", { name: "Lineage" });
    expect(await panel.getByRole("heading").textContent()).toBe("Lineage · 1 running");
    expect(await panel.getByRole("listitem").allTextContents()).toEqual(["Find the race in the session store1m", "Write the regression test"]);
    await shoot(page, "running");

    // The keyboard reaches the panel's menu, the rows, the stop button and the fold.
    await panel.getByRole("button", { name: "Lineage actions" }).focus();
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Find the race in the session store, Running");
    // A focused row shows its card at once, with the latest tool call its subagent made.
    expect(await panel.getByRole("tooltip").textContent()).toContain("Grep session_lock");
    await shoot(page, "detail-card");
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Stop subagent Find the race in the session store");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Previous agents (1)");
    await page.keyboard.press("Enter");
    await expect.poll(() => panel.getByRole("listitem").count()).toBe(3);
    expect(await axeViolations(page)).toEqual([]);
    await panel.getByRole("button", { name: "Lineage actions" }).click();
    expect(await axeViolations(page)).toEqual([]);
    await shoot(page, "menu");
    await page.keyboard.press("Escape");
    await expect.poll(() => panel.getByRole("menu").count()).toBe(0);

    // Stopping goes to the engine; a refusal shows in the chat's error line.
    fake.on("stop_subagent", () => {
      throw "The subagent has already finished.";
    });
    await panel.getByRole("listitem").first().hover();
    await panel.getByRole("button", { name: "Stop subagent Find the race in the session store" }).click();
    expect(fake.callsOf("stop_subagent")).toEqual([{ threadId: "chat", toolId: "t2" }]);
    await expect.poll(() => page.getByRole("alert").filter({ hasText: "The subagent has already finished." }).count()).toBe(1);

    // Closing keeps it closed while the newest subagent stays the same.
    await panel.getByRole("button", { name: "Lineage actions" }).click();
    await page.getByRole("menuitem", { name: "Close lineage" }).click();
    await expect.poll(() => page.getByRole("complementary", { name: "Lineage" }).count()).toBe(0);
    expect(pageErrors).toEqual([]);
    await context.close();
  });
});
