import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import type { FileMedia, TurnChecks } from "../src/ipc/types";
import { FakeEngine, newMessage, newThread } from "./fake/engine";
import { closeBrowser, openPage, writeOutput, type OpenedPage } from "./harness";

// The cards that end a reply, in the real page against an engine in memory: the plan card that saves
// its plan, the checks card with a run the engine refuses, and the files the reply produced with their
// thumbnails. Screenshots in both themes go to test-results/cards/.

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
// A 1×1 picture, enough for a thumbnail to load.
const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==", "base64");

afterAll(() => closeBrowser());

const plan = ["# Fix the login race", "", "## Summary", "", ...Array.from({ length: 24 }, (_, at) => `${at + 1}. Step ${at + 1} of the fix.`), "", "   "].join("\n");
const failed: TurnChecks = {
  status: "failed",
  command: "make test",
  durationMs: 3400,
  tests: 12,
  failures: [{ name: "TestLoginRace", detail: "login_test.go:12: the session was read before it was written" }],
  output: "--- FAIL: TestLoginRace (0.01s)\n    login_test.go:12: the session was read before it was written\nFAIL\nmake: *** [Makefile:2: test] Error 1\n",
  enabled: false,
  at: 0,
};
const shots = ["shots/one.png", "shots/two.png", "shots/three.png", "shots/four.png", "shots/five.png"];

function cardsEngine() {
  const engine = new FakeEngine();
  const app = engine.addProject("/home/ann/src/app");
  engine.state.settings = { ...engine.state.settings, activeProjectId: app.id };
  engine.state.missing = ["shots/two.png"];
  engine.state.threads.push(
    newThread("t1", {
      title: "Fix the login race",
      projectId: app.id,
      messages: [
        newMessage("u1", { text: "Plan the fix, then make screenshots" }),
        newMessage("r1", { role: "assistant", text: "Here is the plan.", parts: [{ type: "text", text: "Here is the plan." }, { type: "plan", text: plan }] }),
        newMessage("u2", { text: "Go on" }),
        newMessage("r2", { role: "assistant", text: "Done, with five screenshots.", files: shots, checks: failed }),
      ],
    }),
  );
  engine.state.lastThread = "t1";
  return engine;
}

async function open(): Promise<OpenedPage & { engine: FakeEngine }> {
  const engine = cardsEngine();
  const opened = await openPage({
    path: "/",
    viewport: { width: 1280, height: 900 },
    reducedMotion: "reduce",
    prepare: (fake) => {
      engine.install(fake);
      fake.on("file_media", ({ args }) =>
        (args.paths as string[]).map((path): FileMedia => ({ path, absolute: `/home/ann/src/app/${path}`, size: 48_213, kind: path.endsWith(".png") ? "image" : "text" })),
      );
      for (const path of shots) fake.files.set(`/home/ann/src/app/${path}`, { body: png, contentType: "image/png" });
    },
  });
  await expect.poll(() => opened.page.locator('[role=log][data-settled="true"]').count()).toBe(1);
  return { ...opened, engine };
}

async function shoot(page: Page, name: string): Promise<void> {
  for (const theme of ["dark", "light"]) {
    await page.evaluate((value) => document.documentElement.setAttribute("data-theme", value), theme);
    writeOutput(`cards/${name}-${theme}.png`, await page.screenshot());
  }
}

async function axeViolations(page: Page): Promise<string[]> {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (context: unknown, options: unknown) => Promise<{ violations: { id: string; nodes: { target: string[] }[] }[] }> } }).axe;
    const result = await axe.run(document.querySelector("[role=log]"), {
      runOnly: { type: "rule", values: ["button-name", "aria-command-name", "link-name", "list", "listitem", "aria-required-children", "aria-required-parent", "image-alt", "nested-interactive", "aria-allowed-attr", "aria-valid-attr-value"] },
    });
    return result.violations.flatMap((violation) => violation.nodes.map((node) => `${violation.id}: ${node.target.join(" ")}`));
  });
}

describe("the plan card", () => {
  it("folds a long plan and writes it through the save dialog with one final line break", async () => {
    const { page, fake, context, engine, pageErrors } = await open();
    const card = page.locator("[data-plan]");
    await card.scrollIntoViewIfNeeded();
    await expect.poll(() => card.getByRole("button", { name: "Expand plan" }).count()).toBe(1);
    // Neither the title's heading nor the Summary heading repeats in the body; the fold ends at step 10.
    expect(await card.locator("[data-markdown] h1, [data-markdown] h2").count()).toBe(0);
    expect(await card.getByText("Step 11 of the fix.").count()).toBe(0);
    await shoot(page, "plan-folded");

    fake.dialogAnswers.push("/home/ann/Documents/fix.md");
    await card.getByRole("button", { name: "Plan actions" }).click();
    await shoot(page, "plan-menu");
    await page.getByRole("menuitem", { name: "Download as markdown" }).click();
    await expect.poll(() => engine.state.files.get("/home/ann/Documents/fix.md")).toBe(`${plan.trimEnd()}\n`);
    expect(fake.callsOf("plugin:dialog|save")[0]).toMatchObject({ defaultPath: "fix-the-login-race.md", filters: [{ name: "Markdown", extensions: ["md"] }] });

    // The keyboard reaches the fold.
    await card.getByRole("button", { name: "Expand plan" }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => card.getByText("Step 24 of the fix.").count()).toBe(1);
    expect(await card.getByRole("button", { name: "Collapse plan" }).getAttribute("aria-expanded")).toBe("true");
    expect(pageErrors).toEqual([]);
    await context.close();
  });
});

describe("the checks card and the reply's files", () => {
  it("shows a refused run's sentence and gives the button back", async () => {
    const { page, fake, context } = await open();
    let answer: (() => void) | null = null;
    fake.on("run_checks", () => new Promise<void>((_, reject) => (answer = () => reject("The checks are still running for this reply."))));
    const card = page.getByTestId("checks-card");
    await card.scrollIntoViewIfNeeded();
    await expect.poll(() => card.innerText()).toContain("1 check failed · 3s");
    await card.getByRole("button", { name: "Run again" }).click();
    await expect.poll(() => card.getByRole("button", { name: "Starting…" }).isDisabled()).toBe(true);
    answer!();
    await expect.poll(() => card.getByRole("alert").innerText()).toBe("The checks are still running for this reply.");
    expect(await card.getByRole("button", { name: "Run again" }).isEnabled()).toBe(true);
    expect(fake.callsOf("run_checks")).toEqual([{ threadId: "t1", messageId: "r2" }]);
    // The run opened the details: the failing test, its detail, the output behind its disclosure.
    expect(await card.getByText("TestLoginRace", { exact: true }).count()).toBe(1);
    await card.getByRole("button", { name: "Output" }).click();
    await expect.poll(() => card.getByLabel("Output").innerText()).toContain("make: *** [Makefile:2: test] Error 1");
    await shoot(page, "checks-refused");
    await context.close();
  });

  it("lists three pictures and 2 more, a missing one struck through, with thumbnails; every control named", async () => {
    const { page, fake, context, pageErrors } = await open();
    const list = page.getByRole("region", { name: "Files from this reply" });
    await list.scrollIntoViewIfNeeded();
    await expect.poll(() => list.locator("img").count()).toBe(2);
    expect(await list.getByRole("button", { name: "2 more" }).count()).toBe(1);
    const gone = list.locator('button[title="shots/two.png"]');
    expect(await gone.isDisabled()).toBe(true);
    expect(await gone.innerText()).toContain("Deleted");
    expect(await list.getByRole("button", { name: "Open two.png in its app" }).count()).toBe(0);
    // Thumbnails load through the preview access, only for the pictures that are there.
    expect([...fake.allowed].sort()).toEqual(["/home/ann/src/app/shots/one.png", "/home/ann/src/app/shots/three.png"]);
    expect(await list.locator("img").evaluateAll((images) => images.every((image) => (image as HTMLImageElement).naturalWidth === 1))).toBe(true);

    fake.on("open_file", () => null);
    await list.getByRole("button", { name: "Open one.png in its app" }).click();
    await expect.poll(() => fake.callsOf("open_file")).toEqual([{ projectId: expect.any(String), path: "shots/one.png" }]);
    // The changed-files card stays under the list.
    const order = await page.evaluate(() => {
      const files = document.querySelector('[aria-label="Files from this reply"]')!;
      const changed = document.querySelector('[aria-label="Changed files"]')!;
      return files.compareDocumentPosition(changed) & Node.DOCUMENT_POSITION_FOLLOWING;
    });
    expect(order).toBeTruthy();
    await shoot(page, "reply-files");
    expect(await axeViolations(page)).toEqual([]);
    expect(pageErrors, pageErrors.join("\n")).toEqual([]);
    await context.close();
  });
});
