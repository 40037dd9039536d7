import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import type { FileChange, Message } from "../src/ipc/types";
import type { FilePanelRequest } from "../src/workspace/fileRequest";
import { chatEngine, editor, open, shoot, typeInComposer } from "./chat";
import { newMessage } from "./fake/engine";
import type { FakeNative } from "./fake/native";
import { closeBrowser, openPage, untilAtRest, writeOutput } from "./harness";

// The file panel in Chromium: opened from a reply's edited file in the real page on that turn's diff,
// staged and rejected from its footer; and alone in the test bench for colouring, failures, the plan and
// its accessibility. Screenshots in both themes go to test-results/file-panel/.

afterAll(() => closeBrowser());

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

const tsLines = (count: number) => Array.from({ length: count }, (_, index) => `export const value${index}: number = compute(${index}, "item");`).join("\n") + "\n";

const turnDiff = [
  "diff --git a/src/app.ts b/src/app.ts",
  "index 3b18e51..a9f1c2d 100644",
  "--- a/src/app.ts",
  "+++ b/src/app.ts",
  "@@ -1,3 +1,3 @@ export function main() {",
  " const a = 1;",
  "-const b = 2;",
  "+const b = 3;",
  " const c = 4;",
].join("\n");

/** Answers the panel's file commands from a table of files; a missing file fails as a binary one does. */
function fileCommands(fake: FakeNative, files: Record<string, string>, diffs: Record<string, string> = {}) {
  fake
    .on("read_file", ({ args }) => {
      const text = files[String(args.path)];
      if (text === undefined) throw "stream did not contain valid UTF-8";
      return text;
    })
    .on("git_file_diff", ({ args }) => diffs[String(args.path)] ?? "")
    .on("turn_file_diff", ({ args }) => diffs[`turn:${String(args.path)}`] ?? "")
    .on("file_media", ({ args }) => (args.paths as string[]).map((path) => ({ path, absolute: `/home/ann/src/app/${path}`, size: 100, kind: "text" })))
    .on("open_in_editor", () => null);
}

function editReply(): Message {
  return newMessage("r1", {
    role: "assistant",
    text: "Changed b.",
    tools: [{ id: "e1", name: "Edit", summary: "src/app.ts", status: "done", subagent: null, parent: null, startedAt: null, endedAt: null }],
    parts: [{ type: "tool", id: "e1" }, { type: "text", text: "Changed b." }],
    files: ["src/app.ts"],
    turn: { before: "b1", after: "a1" },
    plan: [
      { text: "Read the code", status: "done" },
      { text: "Change b", status: "done" },
    ],
  });
}

const panel = (page: Page) => page.getByRole("region", { name: "File viewer" });
const selectedTab = (page: Page) => panel(page).locator('[role=tab][aria-selected=true]').innerText();

async function openStep(page: Page) {
  // The step's own button: once the reply's files card has come, a row of it carries the same title.
  const step = page.locator('button[title="src/app.ts"]').filter({ hasText: "Changed" });
  if ((await step.count()) === 0) await page.getByRole("button", { name: /1 step/ }).click();
  await step.click();
}

describe("in the workspace", () => {
  it("opens an edited file from its step on the turn's diff, stages it and asks with the shell's dialog before rejecting", async () => {
    const chat = chatEngine([newMessage("u1", { text: "change b" }), editReply()]);
    let staged = false;
    const { page, fake, context, pageErrors } = await open((fake) => {
      chat.install(fake);
      fileCommands(fake, { "src/app.ts": "const a = 1;\nconst b = 3;\nconst c = 4;\n" }, { "turn:src/app.ts": turnDiff });
      fake
        .on("git_changes", (): FileChange[] => [{ path: "src/app.ts", status: "modified", additions: 1, deletions: 1, staged }])
        .on("accept_file", () => {
          staged = true;
          return null;
        })
        .on("revert_file", () => null);
    });
    await openStep(page);
    await expect.poll(() => selectedTab(page)).toMatch(/^Diff/);
    await expect.poll(() => panel(page).getByTestId("diff-view").innerText()).toContain("const b = 3;");
    expect(fake.callsOf("turn_file_diff")).toEqual([{ projectId: chat.app.id, turn: { before: "b1", after: "a1" }, path: "src/app.ts" }]);
    expect(fake.callsOf("git_file_diff")).toEqual([]);
    // The hunk header with its function context is a row; the git header is not.
    expect(await panel(page).getByTestId("diff-view").innerText()).toContain("@@ -1,3 +1,3 @@ export function main() {");
    expect(await panel(page).getByTestId("diff-view").innerText()).not.toContain("index 3b18e51");
    expect(await panel(page).getByRole("tab", { name: "Diff (2)" }).count()).toBe(1);
    expect(await panel(page).getByRole("tab", { name: "Plan (2)" }).count()).toBe(1);
    await expect.poll(() => panel(page).getByTestId("file-panel-state").innerText()).toBe("Unstaged changes · +1 \u22121");
    expect(await panel(page).locator("header").innerText()).toContain("src · TypeScript · 3 lines");
    await shoot(page, "turn-diff", "file-panel");

    // Reject asks first; a cancelled question discards nothing.
    fake.dialogAnswers.push(false);
    await panel(page).getByRole("button", { name: "Reject" }).click();
    await expect.poll(() => fake.callsOf("plugin:dialog|message").length).toBe(1);
    expect(fake.callsOf("plugin:dialog|message")[0]).toMatchObject({ message: "Discard changes to app.ts?", title: "Reject", kind: "warning" });
    expect(fake.callsOf("revert_file")).toEqual([]);

    await panel(page).getByRole("button", { name: "Stage file" }).click();
    await expect.poll(() => panel(page).getByTestId("file-panel-state").innerText()).toBe("Changes applied");
    expect(fake.callsOf("accept_file")).toEqual([{ projectId: chat.app.id, path: "src/app.ts" }]);
    await shoot(page, "staged", "file-panel");

    // A change the project reports to the file, or to git's own folder, loads the file again.
    const reads = fake.callsOf("read_file").length;
    await fake.emit("project-changed", { projectId: chat.app.id, paths: ["src/app.ts"], branch: "main", changes: null });
    await expect.poll(() => fake.callsOf("read_file").length).toBe(reads + 1);
    await fake.emit("project-changed", { projectId: chat.app.id, paths: [".git/index"], branch: "main", changes: null });
    await expect.poll(() => fake.callsOf("read_file").length).toBe(reads + 2);

    // Opening the same file again starts over on its first tab.
    await panel(page).getByRole("tab", { name: "Code" }).click();
    await expect.poll(() => panel(page).getByTestId("code-view").innerText()).toContain("const c = 4;");
    await openStep(page);
    await expect.poll(() => selectedTab(page)).toMatch(/^Diff/);

    await panel(page).getByRole("button", { name: "Close canvas" }).click();
    await expect.poll(() => panel(page).count()).toBe(0);
    expect(pageErrors).toEqual([]);
    await context.close();
  }, 90_000);

  it("opens a file mentioned in the composer on its code with Enter instead of sending; Escape closes the palette over it first", async () => {
    const chat = chatEngine();
    const { page, fake, context, pageErrors } = await open((fake) => {
      chat.install(fake);
      fileCommands(fake, { "src/main.rs": "fn main() {}\n" });
      fake.on("list_files", () => ["src/main.rs", "src/app/mod.rs"]);
    });
    await typeInComposer(page, "see @src/main.rs ");
    await expect.poll(() => editor(page).locator("[data-mention]").innerText()).toBe("@src/main.rs");
    await editor(page).locator("[data-mention]").click();
    await page.keyboard.press("Enter");
    await expect.poll(() => panel(page).getByTestId("code-view").innerText()).toContain("fn main() {}");
    expect(await selectedTab(page)).toBe("Code");
    expect(fake.callsOf("send_message")).toEqual([]);
    // With the panel open, Escape in the palette closes the palette and leaves the panel.
    await page.keyboard.press("Control+k");
    const palette = page.getByRole("dialog", { name: "Command palette" });
    await expect.poll(() => palette.count()).toBe(1);
    await page.keyboard.press("Escape");
    await expect.poll(() => palette.count()).toBe(0);
    expect(await panel(page).count()).toBe(1);
    await page.keyboard.press("Escape");
    await expect.poll(() => panel(page).count()).toBe(0);
    expect(pageErrors).toEqual([]);
    await context.close();
  }, 90_000);
});

async function bench(prepare: (fake: FakeNative) => void) {
  const opened = await openPage({ viewport: { width: 1100, height: 800 }, reducedMotion: "reduce", prepare });
  let seq = 0;
  const show = (fields: Partial<FilePanelRequest>, changes: FileChange[] = []) =>
    opened.page.evaluate(
      (value) => window.__bench.filePanel.set(value),
      { request: { seq: ++seq, projectId: "p1", path: null, message: null, tab: null, ...fields }, changes },
    );
  return { ...opened, show };
}

describe("alone", () => {
  it("colours a 3,000-line file after showing it plain, and leaves 6,000 lines plain", async () => {
    const { page, context, pageErrors, show } = await bench((fake) => fileCommands(fake, { "big.ts": tsLines(6000), "long.ts": tsLines(3000) }));
    let workerFetches = 0;
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    await page.route(/highlight\.worker/, async (route) => {
      workerFetches++;
      await held;
      await route.continue();
    });

    await show({ path: "big.ts" });
    const code = page.getByTestId("code-view");
    await expect.poll(() => code.innerText()).toContain("export const value0: number");
    await untilAtRest(page, "the 6,000-line view", `document.querySelector('[data-testid=code-view]')?.dataset.coloured`);
    expect(await code.getAttribute("data-coloured")).toBe("false");
    expect(workerFetches).toBe(0);

    await show({ path: "long.ts" });
    await expect.poll(() => code.innerText()).toContain("export const value0: number");
    expect(await code.getAttribute("data-coloured")).toBe("false");
    expect(await code.locator(".hljs-keyword").count()).toBe(0);
    await expect.poll(() => workerFetches).toBe(1);
    release();
    await expect.poll(() => code.getAttribute("data-coloured"), { timeout: 20_000 }).toBe("true");
    expect(await code.locator(".hljs-keyword").count()).toBeGreaterThan(0);
    expect(await page.locator("header").innerText()).toContain("TypeScript · 3000 lines");
    await shoot(page, "coloured", "file-panel");
    expect(pageErrors).toEqual([]);
    await context.close();
  }, 90_000);

  it("says a file that cannot be read can't be displayed, and shows only the plan without a path", async () => {
    const { page, context, pageErrors, show } = await bench((fake) => fileCommands(fake, {}, { "logo.bin": "Binary files a/logo.bin and b/logo.bin differ\n" }));
    await show({ path: "logo.bin" });
    await expect.poll(() => panel(page).innerText()).toContain("This file can't be displayed. It may have been deleted or is binary.");
    expect(await panel(page).getByText("This file can't be displayed.").getAttribute("title")).toBe("stream did not contain valid UTF-8");
    await panel(page).getByRole("tab", { name: "Diff" }).click();
    await expect.poll(() => panel(page).innerText()).toContain("No changes in this file.");
    await shoot(page, "binary", "file-panel");

    await show({ path: null, message: editReply() });
    await expect.poll(() => panel(page).getByRole("tab").allInnerTexts()).toEqual(["Plan\n2"]);
    expect(await panel(page).getByRole("heading", { name: "Files changed" }).count()).toBe(1);
    expect(await panel(page).getByRole("button", { name: "Copy" }).count()).toBe(0);
    expect(await panel(page).getByRole("heading", { level: 2 }).innerText()).toBe("No file selected");
    await shoot(page, "plan", "file-panel");

    await show({ path: null, message: null });
    await expect.poll(() => panel(page).innerText()).toContain("The agent hasn't shared a plan for this task.");
    expect(pageErrors).toEqual([]);
    await context.close();
  }, 90_000);

  it("names every control, reaches them with the keyboard and moves between tabs with the arrows", async () => {
    const { page, context, show } = await bench((fake) => fileCommands(fake, { "src/a.ts": "const a = 1;\n" }, { "src/a.ts": "@@ -1 +1 @@\n-const a = 0;\n+const a = 1;\n" }));
    await show({ path: "src/a.ts" }, [{ path: "src/a.ts", status: "modified", additions: 1, deletions: 1, staged: false }]);
    await expect.poll(() => panel(page).getByTestId("code-view").count()).toBe(1);
    await page.evaluate(axeSource);
    const violations = await page.evaluate(async () => {
      const axe = (window as unknown as { axe: { run: (context: unknown, options: unknown) => Promise<{ violations: { id: string; nodes: { target: string[] }[] }[] }> } }).axe;
      const result = await axe.run(document.querySelector('[data-testid="file-panel"]'), { runOnly: { type: "tag", values: ["wcag2a"] } });
      return result.violations.flatMap((violation) => violation.nodes.map((node) => `${violation.id}: ${node.target.join(" ")}`));
    });
    expect(violations).toEqual([]);

    // Tab goes through the header's buttons, the selected tab, the view and the footer.
    await panel(page).getByRole("button", { name: "Open in editor" }).focus();
    const reached: string[] = [];
    for (let step = 0; step < 8; step++) {
      reached.push(await page.evaluate(() => document.activeElement?.getAttribute("aria-label") || document.activeElement?.getAttribute("role") || document.activeElement?.textContent?.trim() || ""));
      await page.keyboard.press("Tab");
    }
    expect(reached).toEqual(["Open in editor", "Copy", "Close canvas", "Code", "tabpanel", "Reject", "Stage file", expect.any(String)]);

    await panel(page).getByRole("tab", { name: "Code" }).focus();
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => selectedTab(page)).toMatch(/^Diff/);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Diff (2)");
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => selectedTab(page)).toBe("Plan");
    writeOutput("file-panel/keyboard.png", await page.screenshot());
    await context.close();
  }, 90_000);
});
