import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import { FakeEngine, newMessage, newThread } from "./fake/engine";
import { closeBrowser, openPage, writeOutput, type OpenedPage } from "./harness";

// The command palette, the archived view and a chat's background dialog in the real page against an
// engine in memory. Screenshots of each in both themes go to test-results/palette/.

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

afterAll(() => closeBrowser());

async function open(engine: FakeEngine, prepare?: (fake: OpenedPage["fake"]) => void): Promise<OpenedPage> {
  const opened = await openPage({
    path: "/",
    viewport: { width: 1280, height: 800 },
    reducedMotion: "reduce",
    prepare: (fake) => {
      engine.install(fake);
      prepare?.(fake);
    },
  });
  await expect.poll(() => opened.page.getByRole("tree").first().isVisible(), { timeout: 60_000 }).toBe(true);
  return opened;
}

async function shoot(page: Page, name: string): Promise<void> {
  for (const theme of ["dark", "light"]) {
    await page.evaluate((value) => document.documentElement.setAttribute("data-theme", value), theme);
    writeOutput(`palette/${name}-${theme}.png`, await page.screenshot());
  }
}

/** Controls inside `selector` that axe finds without a name. */
async function unnamedControls(page: Page, selector: string): Promise<string[]> {
  await page.evaluate(axeSource);
  return page.evaluate(async (within) => {
    const axe = (window as unknown as { axe: { run: (context: unknown, options: unknown) => Promise<{ violations: { id: string; nodes: { target: string[] }[] }[] }> } }).axe;
    const result = await axe.run(document.querySelector(within), {
      runOnly: {
        type: "rule",
        values: ["button-name", "label", "aria-toggle-field-name", "aria-input-field-name", "aria-command-name", "aria-dialog-name", "aria-tooltip-name", "aria-treeitem-name", "scrollable-region-focusable", "aria-required-children", "aria-required-parent", "aria-valid-attr-value"],
      },
    });
    return result.violations.flatMap((violation) => violation.nodes.map((node) => `${violation.id}: ${node.target.join(" ")}`));
  }, selector);
}

/** Twenty-five projects of six tasks each; the one sought sits in a folder of a project far down, both collapsed. */
function manyProjects() {
  const engine = new FakeEngine();
  const projects = Array.from({ length: 25 }, (_, index) => engine.addProject(`/home/ann/src/project-${index}`));
  for (const project of projects) {
    for (let at = 0; at < 6; at++) engine.state.threads.push(newThread(`${project.id}-t${at}`, { title: `task ${at} of ${project.name}`, projectId: project.id }));
  }
  const far = projects[21];
  engine.state.folders.push({ id: "deep", projectId: far.id, name: "Deep work" });
  engine.state.threads.push(newThread("sought", { title: "refactor the tokenizer", projectId: far.id, folderId: "deep" }));
  engine.state.collapsed = [far.id, "folder:deep"];
  engine.state.threads.push(newThread("c1", { title: "quick question", messages: [newMessage("m1", { text: "Hello" })] }));
  engine.state.lastThread = "c1";
  return { engine, far };
}

describe("the command palette", { timeout: 90_000 }, () => {
  it("finds a task of a collapsed project by a word of its title, opens it and scrolls its row into view", async () => {
    const { engine, far } = manyProjects();
    const { page, context, pageErrors } = await open(engine);
    await expect.poll(() => page.getByTestId("chat-title").innerText()).toBe("Quick question");

    await page.keyboard.press("Control+k");
    const palette = page.getByRole("dialog", { name: "Command palette" });
    const field = palette.getByRole("combobox", { name: "Search actions, tasks and projects" });
    await expect.poll(() => field.evaluate((element) => element === document.activeElement)).toBe(true);
    // Far fewer rows are drawn than there are entries.
    expect(await palette.getByRole("option").count()).toBeLessThan(40);
    await shoot(page, "palette");
    expect(await unnamedControls(page, '[role="dialog"]')).toEqual([]);

    await page.keyboard.type("tokenizer");
    await expect.poll(() => palette.getByRole("option").allInnerTexts()).toEqual(["Refactor the tokenizer"]);
    expect(await palette.getByRole("group").getAttribute("aria-label")).toBe(far.name);
    await shoot(page, "palette-query");
    await page.keyboard.press("Enter");

    await expect.poll(() => palette.count()).toBe(0);
    await expect.poll(() => page.getByTestId("chat-title").innerText()).toBe("Refactor the tokenizer");
    await expect.poll(() => engine.state.collapsed).toEqual([]);
    const row = page.locator('[role=tree][aria-label=Tasks] [data-thread-id="sought"]');
    await expect
      .poll(async () => {
        const [tree, box] = await Promise.all([page.getByRole("tree", { name: "Tasks" }).boundingBox(), row.boundingBox()]);
        return !!tree && !!box && box.y >= tree.y && box.y + box.height <= tree.y + tree.height;
      })
      .toBe(true);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("opens from the sidebar's Search… button, closes on Escape and on a press outside, and runs nothing on no match", async () => {
    const { engine } = manyProjects();
    const { page, context, fake } = await open(engine);
    const palette = page.getByRole("dialog", { name: "Command palette" });
    const search = page.getByRole("button", { name: /^Search…/ });
    expect(await search.innerText()).toMatch(/Search…\s*Ctrl K/);
    // Reached and pressed with the keyboard.
    await search.focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => palette.count()).toBe(1);
    await page.keyboard.type("no such thing anywhere");
    // Tab keeps the focus in the field: the window behind takes no keys.
    await page.keyboard.press("Tab");
    expect(await palette.getByRole("combobox").evaluate((element) => element === document.activeElement)).toBe(true);
    await expect.poll(() => palette.innerText()).toContain("No matches");
    const calls = fake.calls.length;
    await page.keyboard.press("Enter");
    expect(await palette.count()).toBe(1);
    expect(fake.calls.length).toBe(calls);
    await page.keyboard.press("Escape");
    await expect.poll(() => palette.count()).toBe(0);
    // The focus goes back where it was.
    await expect.poll(() => search.evaluate((element) => element === document.activeElement)).toBe(true);

    await page.keyboard.press("Control+k");
    await expect.poll(() => palette.count()).toBe(1);
    await page.mouse.click(20, 780);
    await expect.poll(() => palette.count()).toBe(0);
    await context.close();
  });

  it("toggles the theme and opens settings from its actions", async () => {
    const { engine } = manyProjects();
    const { page, context } = await open(engine);
    const theme = () => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
    const before = await theme();
    const palette = page.getByRole("dialog", { name: "Command palette" });
    const field = palette.getByRole("combobox", { name: "Search actions, tasks and projects" });
    // Keys typed before the palette has its field go to the window behind it, so each step waits for
    // the palette and for the one entry its words find.
    const run = async (words: string, entry: string) => {
      await page.keyboard.press("Control+k");
      await expect.poll(() => field.evaluate((element) => element === document.activeElement)).toBe(true);
      await page.keyboard.type(words);
      await expect.poll(() => palette.getByRole("option").allInnerTexts()).toEqual([expect.stringContaining(entry)]);
      await page.keyboard.press("Enter");
    };
    await run("toggle theme", "Toggle theme");
    await expect.poll(theme).not.toBe(before);
    await run("open settings", "Open settings");
    await expect.poll(() => page.getByRole("dialog", { name: "Settings" }).count()).toBe(1);
    await context.close();
  });
});

function archivedEngine() {
  const engine = new FakeEngine();
  const app = engine.addProject("/home/ann/src/app");
  const docs = engine.addProject("/home/ann/src/docs");
  engine.state.folders.push({ id: "fb", projectId: app.id, name: "Bugs" });
  engine.state.threads.push(
    newThread("live", { title: "write the readme", projectId: app.id, messages: [newMessage("m0", { text: "Hello" })] }),
    newThread("a1", { title: "old crash", projectId: app.id, folderId: "fb", archivedAt: Date.now() }),
    newThread("a2", { title: "flaky test", projectId: app.id, archivedAt: Date.now(), messages: [newMessage("m2", { text: "It failed twice." })] }),
    newThread("c1", { title: "quick question", archivedAt: Date.now() }),
    ...Array.from({ length: 5 }, (_, at) => newThread(`d${at}`, { title: `draft ${at}`, projectId: docs.id, archivedAt: Date.now() })),
  );
  engine.state.lastThread = "live";
  engine.state.settings = { ...engine.state.settings, activeProjectId: app.id };
  return { engine, app, docs };
}

describe("the archived view", { timeout: 90_000 }, () => {
  it("Ctrl+3 shows archived threads grouped; one opens to read and is restored to its folder", async () => {
    const { engine } = archivedEngine();
    const { page, context, fake, pageErrors } = await open(engine);
    await page.keyboard.press("Control+3");
    const list = page.getByRole("tree", { name: "Archived" });
    await expect.poll(() => list.innerText()).toMatch(/Chats\s*Quick question\s*app\s*Bugs\s*Old crash\s*Flaky test\s*docs\s*Draft 0/);
    expect(await page.getByRole("button", { name: "Archived" }).getAttribute("aria-pressed")).toBe("true");
    await shoot(page, "archived");
    expect(await unnamedControls(page, 'aside[aria-label="Sidebar"]')).toEqual([]);

    await list.getByRole("treeitem", { name: /Flaky test/ }).click();
    await expect.poll(() => page.getByTestId("chat-title").innerText()).toBe("Flaky test");
    await expect.poll(() => page.getByText("It failed twice.").count()).toBe(1);

    // The restore button is reached with the keyboard.
    await list.getByRole("button", { name: "Restore Old crash" }).focus();
    await page.keyboard.press("Enter");
    await expect.poll(() => engine.thread("a1").archivedAt).toBeNull();
    await expect.poll(() => list.innerText()).not.toContain("Bugs");
    expect(fake.callsOf("set_thread_archived")).toEqual([{ id: "a1", archived: false }]);

    await page.keyboard.press("Control+1");
    const tasks = page.getByRole("tree", { name: "Tasks" });
    await expect.poll(() => tasks.innerText()).toMatch(/Bugs\s*Old crash/);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("Delete permanently on a project group of five asks once about 5 items, then deletes them", async () => {
    const { engine } = archivedEngine();
    const { page, context, fake } = await open(engine);
    await page.keyboard.press("Control+3");
    const list = page.getByRole("tree", { name: "Archived" });
    await list.getByRole("treeitem", { name: "docs" }).click({ button: "right" });
    fake.dialogAnswers.push(true);
    await page.getByRole("menuitem", { name: "Delete permanently" }).click();
    await expect.poll(() => engine.state.threads.filter((thread) => thread.projectId === engine.state.settings.projects[1].id)).toEqual([]);
    expect(fake.callsOf("plugin:dialog|message")).toEqual([
      expect.objectContaining({ title: "Delete", message: "Delete 5 items permanently? Their messages cannot be recovered.", kind: "warning", buttons: "okCancel" }),
    ]);
    expect(fake.callsOf("delete_thread").map((args) => args.id)).toEqual(["d0", "d1", "d2", "d3", "d4"]);
    await expect.poll(() => list.innerText()).not.toContain("docs");
    await context.close();
  });

  it("asks about one thread by its title; Ctrl+A picks every archived thread and Delete asks about them all; Cancel keeps them", async () => {
    const { engine } = archivedEngine();
    const { page, context, fake } = await open(engine);
    await page.keyboard.press("Control+3");
    const list = page.getByRole("tree", { name: "Archived" });
    await list.getByRole("treeitem", { name: /Flaky test/ }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Delete permanently" }).click();
    await expect.poll(() => fake.callsOf("plugin:dialog|message").map((args) => args.message)).toEqual([
      "Delete Flaky test permanently? Its messages cannot be recovered.",
    ]);
    fake.calls.length = 0;
    await list.getByRole("treeitem", { name: /Quick question/ }).click({ modifiers: ["Control"] });
    await page.keyboard.press("Control+a");
    await expect.poll(() => list.locator('[aria-selected="true"]').count()).toBe(8);
    await page.keyboard.press("Delete");
    await expect.poll(() => fake.callsOf("plugin:dialog|message").length).toBe(1);
    expect(fake.callsOf("plugin:dialog|message")[0].message).toBe("Delete 8 items permanently? Their messages cannot be recovered.");
    expect(fake.callsOf("delete_thread")).toEqual([]);
    expect(engine.state.threads).toHaveLength(9);
    await context.close();
  });
});

describe("a chat's background", { timeout: 90_000 }, () => {
  it("shows a choice at once; a failed save brings the previous choice back with its sentence", async () => {
    const { engine } = archivedEngine();
    let failing = false;
    const { page, context } = await open(engine, (fake) =>
      fake.on("set_thread_background", ({ args }) => {
        if (failing) throw "Couldn't save the chat: No space left on device";
        engine.thread(String(args.id)).background = args.background as never;
        return null;
      }),
    );
    await expect.poll(() => page.getByTestId("chat-title").innerText()).toBe("Write the readme");
    await page.keyboard.press("Control+k");
    await page.keyboard.type("background");
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Background of Write the readme" });
    await expect.poll(() => dialog.count()).toBe(1);
    const picker = dialog.getByRole("radiogroup", { name: "Background of this chat" });
    const chosen = () => picker.locator('[aria-checked="true"]').getAttribute("aria-label");
    expect(await chosen()).toBe("Same as all chats");

    await picker.getByRole("radio", { name: "None" }).click();
    await expect.poll(() => engine.thread("live").background).toEqual({ kind: "none" });
    expect(await chosen()).toBe("None");

    failing = true;
    const preset = picker.getByRole("radio").nth(2);
    await preset.click();
    await expect.poll(() => dialog.getByRole("alert").innerText()).toBe("Couldn't save the chat: No space left on device");
    expect(await chosen()).toBe("None");
    await shoot(page, "background-failed");
    expect(await unnamedControls(page, '[role="dialog"]')).toEqual([]);

    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
    await context.close();
  });
});
