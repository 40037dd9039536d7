import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import type { FileChange } from "../src/ipc/types";
import { FakeEngine, newMessage, newThread } from "./fake/engine";
import { closeBrowser, openPage, writeOutput, type OpenedPage } from "./harness";

// The changes view and the changed-files card of a reply, in the real page against an engine in memory:
// what a reply's card shows, the file panel request its rows make, the changes view with the reply's files
// first, staging and discarding, and the keys and buttons that lead there. Screenshots go to
// test-results/changes/.

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

afterAll(() => closeBrowser());

const change = (path: string, additions = 1, deletions = 0, status = "modified"): FileChange => ({ path, status, additions, deletions, staged: false });

function changesEngine(accessMode: "supervised" | "full-access" = "supervised") {
  const engine = new FakeEngine();
  const app = engine.addProject("/home/ann/src/app");
  engine.state.settings = { ...engine.state.settings, activeProjectId: app.id };
  engine.state.changes = [change("src/main.ts", 12, 3), change("src/util/a b.ts", 1_234, 2), change("README.md", 2, 0), change("notes.txt", 0, 5, "deleted"), change("lib/x.ts", 4, 4)];
  engine.state.missing = ["old.txt"];
  engine.state.turnFiles = {
    "src/main.ts": { path: "src/main.ts", additions: 10, deletions: 1, state: "uncommitted" },
    "README.md": { path: "README.md", additions: 2, deletions: 0, state: "committed" },
    "old.txt": { path: "old.txt", additions: 0, deletions: 7, state: "deleted" },
  };
  engine.state.threads.push(
    newThread("t1", {
      title: "Tidy the build",
      projectId: app.id,
      accessMode,
      messages: [
        newMessage("u1", { text: "Tidy the build please" }),
        newMessage("r1", { role: "assistant", text: "Done.", files: ["src/main.ts", "README.md", "old.txt"], turn: { before: "tree-1", after: "tree-2" } }),
      ],
    }),
  );
  engine.state.lastThread = "t1";
  return { engine, app };
}

async function open(engine: FakeEngine): Promise<OpenedPage> {
  return openPage({ path: "/", viewport: { width: 1280, height: 800 }, reducedMotion: "reduce", prepare: (fake) => engine.install(fake) });
}

async function shoot(page: Page, name: string): Promise<void> {
  for (const theme of ["dark", "light"]) {
    await page.evaluate((value) => document.documentElement.setAttribute("data-theme", value), theme);
    writeOutput(`changes/${name}-${theme}.png`, await page.screenshot());
  }
}

const card = (page: Page) => page.getByRole("region", { name: "Changed files" });
const view = (page: Page) => page.getByTestId("changes-view");
const request = (page: Page) => page.getByTestId("file-panel-request");

async function unnamedControls(page: Page): Promise<string[]> {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (context: unknown, options: unknown) => Promise<{ violations: { id: string; nodes: { target: string[] }[] }[] }> } }).axe;
    const result = await axe.run(document.body, {
      runOnly: { type: "rule", values: ["button-name", "aria-command-name", "link-name", "list", "listitem", "aria-required-children", "aria-required-parent"] },
    });
    return result.violations.flatMap((violation) => violation.nodes.map((node) => `${violation.id}: ${node.target.join(" ")}`));
  });
}

describe("a reply's changed files", () => {
  it("counts the turn's files, asks the panel for the turn's diff, and shows the reply's changes first", async () => {
    const { engine } = changesEngine();
    const { page, fake, context, pageErrors } = await open(engine);
    await expect.poll(() => card(page).innerText()).toMatch(/3 files changed\s*\+12\s*−8/);
    const rows = card(page).locator("li button");
    expect(await rows.allInnerTexts()).toEqual([expect.stringMatching(/main\.ts\s*src\s*\+10\s*−1/), expect.stringMatching(/README\.md\s*Committed\s*\+2/), expect.stringMatching(/old\.txt\s*Deleted/)]);
    expect(await card(page).locator("[data-deleted]").innerText()).toBe("old.txt");
    await shoot(page, "card");

    await card(page).getByTitle("src/main.ts").click();
    await expect.poll(() => request(page).getAttribute("data-path")).toBe("src/main.ts");
    expect(await request(page).evaluate((element) => ({ ...(element as HTMLElement).dataset }))).toMatchObject({
      seq: "1",
      tab: "diff",
      messageId: "r1",
      turnBefore: "tree-1",
      turnAfter: "tree-2",
    });
    // The same file again is a new request, so the panel starts over.
    await card(page).getByTitle("src/main.ts").click();
    await expect.poll(() => request(page).getAttribute("data-seq")).toBe("2");

    await card(page).getByRole("button", { name: "Show changes" }).click();
    await expect.poll(() => view(page).isVisible()).toBe(true);
    const headings = view(page).getByRole("heading", { level: 3 });
    await expect.poll(() => headings.allInnerTexts()).toEqual(["From this reply", "Project root", "lib", "src/util"]);
    const focusRows = await view(page).locator("[data-change-path]").allInnerTexts();
    expect(focusRows.slice(0, 3)).toEqual([expect.stringMatching(/^main\.ts\s*src/), expect.stringMatching(/^README\.md/), expect.stringMatching(/^old\.txt\s*Deleted$/)]);
    // 1,234 widens every row's count columns to five characters.
    const widths = await view(page).locator("[data-change-path] .text-success").evaluateAll((spans) => [...new Set(spans.map((span) => (span as HTMLElement).style.width))]);
    expect(widths).toEqual(["5ch"]);
    expect(await page.getByRole("button", { name: "Changes", pressed: true }).count()).toBe(1);
    await shoot(page, "view-from-reply");
    expect(await unnamedControls(page)).toEqual([]);
    // Every control of the view is reached with the keyboard.
    await view(page).getByRole("button", { name: "Refresh" }).focus();
    const reached: string[] = [];
    for (let step = 0; step < 14; step++) {
      reached.push(await page.evaluate(() => document.activeElement?.getAttribute("title") || document.activeElement?.textContent?.trim() || ""));
      await page.keyboard.press("Tab");
    }
    expect(reached).toEqual(expect.arrayContaining(["Refresh", "Stage all", "Reject all", "Stage", "Reject", "Show all of the project's changes", "src/main.ts", "old.txt", "lib/x.ts", "src/util/a b.ts"]));

    // A row of the view opens the file: the diff for a changed file, the code for one without changes.
    await view(page).getByTitle("README.md").first().click();
    await expect.poll(() => request(page).getAttribute("data-tab")).toBe("diff");
    expect(await request(page).getAttribute("data-message-id")).toBe("");
    await view(page).getByTitle("old.txt").click();
    await expect.poll(() => request(page).getAttribute("data-tab")).toBe("code");

    // Stage acts on the reply's changed files only.
    await view(page).getByRole("button", { name: "Stage", exact: true }).click();
    await expect.poll(() => fake.callsOf("accept_file").map((args) => args.path)).toEqual(["src/main.ts", "README.md"]);
    await page.getByRole("button", { name: "Project", exact: true }).click();
    await expect.poll(() => headings.allInnerTexts()).toEqual(["Project root", "lib", "src", "src/util"]);
    expect(pageErrors).toEqual([]);
    await context.close();
  });
});

describe("the changes view", () => {
  it("opens with Ctrl+2 and from the status bar; cancelling the reject question calls nothing, OK discards", async () => {
    const { engine } = changesEngine();
    const { page, fake, context } = await open(engine);
    await expect.poll(() => page.getByRole("button", { name: "Open changes: 5" }).isVisible()).toBe(true);
    await page.keyboard.press("Control+2");
    await expect.poll(() => view(page).isVisible()).toBe(true);
    await page.keyboard.press("Control+1");
    await expect.poll(() => view(page).count()).toBe(0);
    await page.getByRole("button", { name: "Open changes: 5" }).click();
    await expect.poll(() => view(page).isVisible()).toBe(true);
    expect(await view(page).getByText("From this reply").count()).toBe(0);

    await view(page).getByRole("button", { name: "Reject all" }).click();
    await expect.poll(() => fake.callsOf("plugin:dialog|message")).toEqual([expect.objectContaining({ message: "Discard changes to 5 files?", title: "Reject" })]);
    const listed = fake.callsOf("git_changes").length;
    expect(fake.callsOf("revert_file")).toEqual([]);

    fake.dialogAnswers.push(true);
    await view(page).getByRole("button", { name: "Reject all" }).click();
    await expect.poll(() => view(page).getByText("No changes").isVisible()).toBe(true);
    expect(fake.callsOf("revert_file")).toHaveLength(5);
    expect(fake.callsOf("git_changes").length).toBeGreaterThan(listed);
    await expect.poll(() => page.getByRole("button", { name: "Open changes: 0" }).isVisible()).toBe(true);
    await shoot(page, "view-empty");
    await context.close();
  });

  it("refreshes after a failure part-way, so discarded files leave the list, and keeps the failure's sentence", async () => {
    const { engine } = changesEngine();
    const { page, fake, context } = await open(engine);
    fake.on("revert_file", ({ args }) => {
      if (args.path === "README.md") throw "README.md: Permission denied";
      engine.state.changes = engine.state.changes.filter((held) => held.path !== args.path);
      return null;
    });
    await expect.poll(() => page.getByRole("button", { name: "Open changes: 5" }).isVisible()).toBe(true);
    await page.keyboard.press("Control+2");
    fake.dialogAnswers.push(true);
    await view(page).getByRole("button", { name: "Reject all" }).click();
    await expect.poll(() => view(page).getByRole("alert").innerText()).toBe("README.md: Permission denied");
    // The two files discarded before the failure are gone from the list.
    await expect.poll(() => view(page).locator("[data-change-path]").evaluateAll((rows) => rows.map((row) => row.getAttribute("data-change-path")))).toEqual([
      "README.md",
      "notes.txt",
      "lib/x.ts",
    ]);
    await expect.poll(() => page.getByRole("button", { name: "Open changes: 3" }).isVisible()).toBe(true);
    await shoot(page, "view-error");
    await context.close();
  });

  it("offers no Stage or Reject while a full-access thread is open; the lists stay", async () => {
    const { engine } = changesEngine("full-access");
    const { page, context } = await open(engine);
    await card(page).getByRole("button", { name: "Show changes" }).click();
    await expect.poll(() => view(page).locator("[data-change-path]").count()).toBe(6);
    for (const name of ["Stage all", "Reject all", "Stage", "Reject"]) expect(await view(page).getByRole("button", { name, exact: true }).count()).toBe(0);
    await context.close();
  });

  it("draws no card under a reply of a chat without a project", async () => {
    const { engine } = changesEngine();
    engine.state.threads.unshift(
      newThread("c1", { title: "Quick question", messages: [newMessage("cr", { role: "assistant", text: "Answered.", files: ["notes.txt"], turn: { before: "x", after: "y" } })] }),
    );
    engine.state.lastThread = "c1";
    const { page, fake, context } = await open(engine);
    await expect.poll(() => page.getByText("Answered.").isVisible()).toBe(true);
    expect(await card(page).count()).toBe(0);
    expect(fake.callsOf("turn_files")).toEqual([]);
    await context.close();
  });

  it("follows a project-changed event with a new list", async () => {
    const { engine, app } = changesEngine();
    const { page, fake, context } = await open(engine);
    await expect.poll(() => page.getByRole("button", { name: "Open changes: 5" }).isVisible()).toBe(true);
    await page.keyboard.press("Control+2");
    await expect.poll(() => view(page).locator("[data-change-path]").count()).toBe(5);
    await fake.emit("project-changed", { projectId: app.id, paths: ["z.ts"], branch: "main", changes: [change("z.ts", 3, 0)] });
    await expect.poll(() => view(page).locator("[data-change-path]").allInnerTexts()).toEqual([expect.stringMatching(/^z\.ts\s*\+3\s*−0/)]);
    await context.close();
  });
});

it("asks turn_files once per reply and change list while a transcript of 500 replies scrolls back and forth", async () => {
  const { engine, app } = changesEngine();
  const thread = engine.thread("t1");
  thread.messages = Array.from({ length: 500 }, (_, at) => [
    newMessage(`u${at}`, { text: `Change file ${at}` }),
    newMessage(`r${at}`, { role: "assistant", text: `Changed file ${at}.`, files: [`src/f${at}.ts`, "README.md"], turn: { before: `b${at}`, after: `a${at}` } }),
  ]).flat();
  const { page, fake, context } = await open(engine);
  const log = page.getByRole("log", { name: "Conversation" });
  await expect.poll(() => log.getAttribute("data-settled")).toBe("true");
  const box = (await log.boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const sweep = async (delta: number) => {
    for (let step = 0; step < 30; step++) {
      await page.mouse.wheel(0, delta);
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    }
  };
  await sweep(-3000);
  await sweep(3000);
  await sweep(-3000);
  const asked = fake.callsOf("turn_files").map((args) => JSON.stringify(args.turn));
  expect(asked.length).toBeGreaterThan(20);
  expect(new Set(asked).size).toBe(asked.length);

  // A new change list is a new working-tree state: the replies in view ask once more, and only once.
  const before = asked.length;
  await fake.emit("project-changed", { projectId: app.id, paths: ["z.ts"], branch: "main", changes: [change("z.ts")] });
  await sweep(3000);
  await sweep(-3000);
  const again = fake.callsOf("turn_files").slice(before).map((args) => JSON.stringify(args.turn));
  expect(again.length).toBeGreaterThan(0);
  expect(new Set(again).size).toBe(again.length);
  await context.close();
}, 120_000);
