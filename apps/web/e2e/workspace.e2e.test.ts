import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import type { Settings } from "../src/ipc/types";
import { FakeEngine, newMessage, newThread } from "./fake/engine";
import { closeBrowser, openPage, untilAtRest, writeOutput, type OpenedPage } from "./harness";

// The real page (index.html) against an engine in memory: first-run setup, the workspace's sidebar and its
// actions, the status bar and the error toast. Screenshots of each screen in both themes go to
// test-results/workspace/.

afterAll(() => closeBrowser());

async function open(engine: FakeEngine, prepare?: (opened: OpenedPage["fake"]) => void): Promise<OpenedPage> {
  return openPage({
    path: "/",
    viewport: { width: 1280, height: 800 },
    reducedMotion: "reduce",
    prepare: (fake) => {
      engine.install(fake);
      prepare?.(fake);
    },
  });
}

/** Screenshots of the page as it is, in dark and light, set on the root element the way the root does. */
async function shoot(page: Page, name: string): Promise<void> {
  for (const theme of ["dark", "light"]) {
    await page.evaluate((value) => document.documentElement.setAttribute("data-theme", value), theme);
    writeOutput(`workspace/${name}-${theme}.png`, await page.screenshot());
  }
}

const row = (page: Page, title: string) => page.locator(`[role=treeitem][data-thread-id]`, { hasText: title });

function workspaceEngine() {
  const engine = new FakeEngine();
  const app = engine.addProject("/home/ann/src/app");
  const docs = { id: "fd", projectId: app.id, name: "Docs" };
  engine.state.folders.push(docs);
  engine.state.threads.push(
    newThread("t1", { title: "fix: build / CI!", projectId: app.id, messages: [newMessage("m1", { text: "The build fails on CI." })] }),
    newThread("t2", { title: "write the readme", projectId: app.id }),
    newThread("t3", { title: "tidy the docs", projectId: app.id, folderId: docs.id }),
    newThread("c1", { title: "quick question", agent: "codex" }),
  );
  engine.state.lastThread = "t1";
  engine.state.settings = { ...engine.state.settings, activeProjectId: app.id };
  return { engine, app, docs };
}

describe("first-run setup", () => {
  it("probes the agents, lets the person on past imports it cannot read, adds a folder and skips to the workspace", async () => {
    const engine = new FakeEngine({
      settings: { ...new FakeEngine().state.settings, onboarded: false, agents: ["api"] } as Settings,
      agents: {
        claude: { kind: "claude", installed: true, signedIn: true, version: "2.1.4", detail: "/usr/bin/claude" },
        codex: { kind: "codex", installed: true, signedIn: false, version: "0.9", detail: "Run codex login" },
        antigravity: "antigravity --version failed",
      },
    });
    const { page, fake, context, pageErrors } = await open(engine);
    await expect.poll(() => page.getByRole("heading", { name: "Connect your coding agents" }).isVisible()).toBe(true);
    const cards = page.getByRole("group", { name: "Coding agents" });
    await expect.poll(() => cards.innerText()).toMatch(/Ready · v2\.1\.4[\s\S]*Not signed in[\s\S]*Check failed[\s\S]*Not installed/);
    await shoot(page, "setup-agents");
    await expect.poll(() => page.getByRole("checkbox", { name: /Claude Code/ }).getAttribute("aria-checked")).toBe("true");

    await page.getByRole("button", { name: "Continue" }).click();
    await expect.poll(() => page.getByText("Couldn't read saved conversations").count()).toBeGreaterThan(0);
    // The setup keeps the built-in agent it does not probe.
    expect(engine.state.settings.agents).toEqual(["claude", "api"]);
    await page.getByRole("button", { name: "Continue" }).click();

    fake.dialogAnswers.push(["/home/ann/src/demo"]);
    await page.getByRole("button", { name: "Open a folder" }).click();
    await expect.poll(() => page.getByRole("list", { name: "Projects" }).innerText()).toContain("/home/ann/src/demo");
    await shoot(page, "setup-projects");

    await page.getByRole("button", { name: "Skip setup" }).click();
    await expect.poll(() => page.getByRole("tree", { name: "Tasks" }).innerText()).toContain("demo");
    expect(engine.state.settings.onboarded).toBe(true);
    // A new project starts collapsed.
    expect(engine.state.collapsed).toEqual([engine.state.settings.projects[0].id]);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("keeps Continue off with no agent connected; Skip setup still finishes", async () => {
    const engine = new FakeEngine({ settings: { ...new FakeEngine().state.settings, onboarded: false } });
    const { page, context } = await open(engine);
    await expect.poll(() => page.getByText("Not installed").count()).toBe(4);
    expect(await page.getByRole("button", { name: "Continue" }).isDisabled()).toBe(true);
    await page.getByRole("button", { name: "Skip setup" }).click();
    await expect.poll(() => page.getByRole("tree", { name: "Tasks" }).isVisible()).toBe(true);
    await context.close();
  });
});

it("shows a failed settings load with Try again, and saves nothing before a record was read", async () => {
  const { engine } = workspaceEngine();
  let failures = 1;
  const { page, fake, context } = await open(engine, (native) =>
    native.on("get_settings", () => {
      if (failures-- > 0) throw "Couldn't read settings.json: permission denied";
      return structuredClone(engine.state.settings);
    }),
  );
  const alert = page.getByRole("alert");
  await expect.poll(() => alert.innerText()).toContain("Couldn't read settings.json: permission denied");
  await shoot(page, "settings-failed");
  await page.getByRole("button", { name: "Try again" }).click();
  await expect.poll(() => page.getByTestId("chat-title").innerText()).toBe("Fix: build / CI!");
  expect(fake.callsOf("save_settings")).toEqual([]);
  await context.close();
});

describe("the workspace", () => {
  it("opens the last chat without removing queued messages, and the status bar follows the agent", async () => {
    const { engine } = workspaceEngine();
    engine.thread("t1").messages.push(newMessage("q1", { text: "and then the tests", queued: true, createdAt: Date.now() }));
    const { page, fake, context, pageErrors } = await open(engine);
    const status = page.getByRole("contentinfo", { name: "Status bar" });
    await expect.poll(() => page.getByTestId("chat-title").innerText()).toBe("Fix: build / CI!");
    expect(fake.callsOf("remove_queued")).toEqual([]);
    await expect.poll(() => status.innerText()).toMatch(/app\s*main[\s\S]*Fix: build \/ CI![\s\S]*Chat Mode: Default\s*Idle/);
    await shoot(page, "workspace");

    const reply = newMessage("r1", { role: "assistant", status: "streaming", createdAt: Date.now() });
    await fake.playAgentEvents("t1", [{ type: "messageStarted", message: reply }, { type: "textDelta", messageId: "r1", text: "Looking at the log." }]);
    await expect.poll(() => status.innerText()).toContain("Claude Code working…");
    await expect.poll(() => row(page, "Fix: build").getByLabel("Working").count()).toBe(1);
    await shoot(page, "workspace-working");
    await fake.playAgentEvents("t1", [{ type: "turnCompleted", messageId: "r1", status: "complete" }]);
    await expect.poll(() => status.innerText()).toMatch(/Done$/);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("shows the tree and the chat once the thread list has come, never a section as empty, with the collapsed sections asked first", async () => {
    const { engine } = workspaceEngine();
    engine.state.collapsed = ["folder:fd"];
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const { page, fake, context, pageErrors } = await open(engine, (fake) =>
      fake.on("list_threads", async () => {
        await held;
        return engine.state.threads.map((thread) => ({ ...thread, messages: thread.messages.slice(-1) }));
      }),
    );
    // Asked before the list, which holds the engine's store while it is built.
    await expect.poll(() => fake.callsOf("list_threads").length).toBe(1);
    const order = fake.calls.map((call) => call.cmd);
    expect(order.indexOf("get_collapsed")).toBeGreaterThan(-1);
    expect(order.indexOf("get_collapsed")).toBeLessThan(order.indexOf("list_threads"));
    await expect.poll(() => page.getByRole("contentinfo", { name: "Status bar" }).count()).toBe(1);
    await untilAtRest(page, "the tree before the list", "document.querySelector('[role=tree]') !== null");
    expect(await page.locator("[role=tree]").count()).toBe(0);
    expect(await page.getByText("No tasks yet").count()).toBe(0);
    // Nor a new chat's screen and composer, made only to give way to the chat that opens.
    expect(await page.locator('section[aria-label="Chat"]').count()).toBe(0);

    release();
    await expect.poll(() => row(page, "Write the readme").count()).toBe(1);
    await expect.poll(() => page.getByTestId("chat-title").innerText()).toBe("Fix: build / CI!");
    expect(await page.locator(`[data-drop="folder:fd"]`).getAttribute("aria-expanded")).toBe("false");
    expect(await row(page, "Tidy the docs").count()).toBe(0);
    expect(fake.callsOf("get_collapsed")).toHaveLength(1);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("shows a refused rename in the toast", async () => {
    const { engine } = workspaceEngine();
    const { page, context } = await open(engine);
    await expect.poll(() => row(page, "Write the readme").count()).toBe(1);
    engine.state.threads = engine.state.threads.filter((thread) => thread.id !== "t2");
    await row(page, "Write the readme").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Rename" }).click();
    await page.getByRole("textbox", { name: "Name" }).fill("Write the README");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByRole("alert").innerText()).toContain("Chat not found");
    await shoot(page, "toast");
    await page.getByRole("button", { name: "Dismiss" }).click();
    expect(await page.getByRole("alert").count()).toBe(0);
    await context.close();
  });

  it("keeps favourites, pins and collapsed sections over a reload", async () => {
    const { engine, app } = workspaceEngine();
    const { page, context } = await open(engine);
    await expect.poll(() => row(page, "Quick question").count()).toBe(1);
    await row(page, "Quick question").click({ button: "right" });
    // A chat without a project cannot be pinned.
    expect(await page.getByRole("menuitem", { name: "Pin" }).count()).toBe(0);
    await page.getByRole("menuitem", { name: "Add to favorites" }).click();
    await expect.poll(() => page.getByText("Favorites").count()).toBe(1);
    await row(page, "Write the readme").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Pin" }).click();
    await expect.poll(() => row(page, "Write the readme").getByLabel("Pinned").count()).toBe(1);
    await page.locator(`[data-drop="folder:fd"]`).click();
    await expect.poll(() => engine.state.collapsed).toEqual(["folder:fd"]);

    await page.reload();
    await expect.poll(() => row(page, "Quick question").getByLabel("Favorite").count()).toBe(1);
    expect(await row(page, "Write the readme").getByLabel("Pinned").count()).toBe(1);
    expect(await page.locator(`[data-drop="folder:fd"]`).getAttribute("aria-expanded")).toBe("false");
    expect(await row(page, "Tidy the docs").count()).toBe(0);
    expect(engine.state.collapsed).toEqual(["folder:fd"]);
    await page.locator(`[role=treeitem][data-project-id="${app.id}"]`).click();
    await expect.poll(() => row(page, "Write the readme").count()).toBe(0);
    await context.close();
  });

  it("drags a task into a folder, and archiving the open task opens the next", async () => {
    const { engine, docs } = workspaceEngine();
    const { page, context } = await open(engine);
    await expect.poll(() => row(page, "Write the readme").count()).toBe(1);
    const from = (await row(page, "Write the readme").boundingBox())!;
    const to = (await page.locator(`[data-drop="folder:fd"]`).boundingBox())!;
    await page.mouse.move(from.x + 40, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + 40, from.y + from.height / 2 + 8, { steps: 2 });
    await page.mouse.move(to.x + 40, to.y + to.height / 2, { steps: 5 });
    await page.mouse.up();
    await expect.poll(() => engine.thread("t2").folderId).toBe(docs.id);
    // The drop neither opened the task nor toggled the folder.
    expect(await page.getByTestId("chat-title").innerText()).toBe("Fix: build / CI!");

    await row(page, "Fix: build").hover();
    await row(page, "Fix: build").getByRole("button", { name: "Archive" }).click();
    await expect.poll(() => engine.thread("t1").archivedAt).not.toBeNull();
    await expect.poll(() => page.getByTestId("chat-title").innerText()).not.toBe("Fix: build / CI!");
    expect(await row(page, "Fix: build").count()).toBe(0);
    await context.close();
  });

  it("asks one question to remove a project with its folder, and exports a chat through the save dialog", async () => {
    const { engine, app } = workspaceEngine();
    const { page, fake, context } = await open(engine);
    await expect.poll(() => row(page, "Fix: build").count()).toBe(1);

    fake.dialogAnswers.push("/home/ann/Documents/fix-build-ci.md");
    await row(page, "Fix: build").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Export to…" }).click();
    await expect.poll(() => engine.state.files.get("/home/ann/Documents/fix-build-ci.md")).toBe(
      "# Fix: build / CI!\n\n## You\n\nThe build fails on CI.\n",
    );
    expect(fake.callsOf("plugin:dialog|save")[0]).toMatchObject({ defaultPath: "fix-build-ci.md", filters: [{ name: "Markdown", extensions: ["md"] }] });

    // A failed export is shown.
    fake.dialogAnswers.push("/read-only/chat.md");
    fake.on("save_text_file", () => {
      throw "Couldn't write /read-only/chat.md: permission denied";
    });
    await row(page, "Fix: build").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Export to…" }).click();
    await expect.poll(() => page.getByRole("alert").innerText()).toContain("permission denied");

    // A click on the tree's empty space clears the picked rows; Ctrl-clicks pick without opening.
    await page.getByRole("tree", { name: "Tasks" }).click({ position: { x: 100, y: 500 } });
    await page.locator(`[role=treeitem][data-project-id="${app.id}"]`).click({ modifiers: ["Control"] });
    await page.locator(`[data-drop="folder:fd"]`).click({ modifiers: ["Control"] });
    await page.locator(`[data-drop="folder:fd"]`).click({ button: "right" });
    fake.dialogAnswers.push(true);
    await page.getByRole("menuitem", { name: "Remove 2 items" }).click();
    await expect.poll(() => engine.state.settings.projects).toEqual([]);
    expect(fake.callsOf("plugin:dialog|message")).toEqual([
      expect.objectContaining({ title: "Remove", message: "Remove 2 items? Removing a project also removes its tasks.", kind: "warning" }),
    ]);
    expect(fake.callsOf("remove_folder")).toEqual([]);
    await expect.poll(() => page.getByText("No projects yet").count()).toBe(1);
    await context.close();
  });

  it("adds a folder dropped on Projects and flashes one already there; a drop on Chats adds nothing", async () => {
    const { engine, app } = workspaceEngine();
    const { page, fake, context } = await open(engine);
    await expect.poll(() => row(page, "Quick question").count()).toBe(1);
    const ratio = await page.evaluate(() => window.devicePixelRatio);
    const at = async (title: string) => {
      const box = (await page.getByText(title, { exact: true }).first().boundingBox())!;
      return { x: (box.x + 20) * ratio, y: (box.y + box.height / 2) * ratio };
    };
    const chats = await at("Quick question");
    await fake.emit("drag-drop", { type: "enter", paths: ["/home/ann/src/other"], position: chats });
    expect(await page.getByText("Add Folder").count()).toBe(0);
    // Had this drop added the folder, its add_project call would come before those of the drop below.
    await fake.emit("drag-drop", { type: "drop", paths: ["/home/ann/src/other"], position: chats });

    const projects = await at("Write the readme");
    await fake.emit("drag-drop", { type: "over", position: projects });
    await expect.poll(() => page.getByText("Add Folder").count()).toBe(1);
    await shoot(page, "drop-folder");
    await fake.emit("drag-drop", { type: "drop", paths: ["/home/ann/src/other", app.path], position: projects });
    await expect.poll(() => fake.callsOf("add_project").map((args) => args.path)).toEqual(["/home/ann/src/other", app.path]);
    await expect.poll(() => page.locator("[role=treeitem][data-project-id]").count()).toBe(2);
    await expect.poll(() => page.locator(`[data-project-id="${app.id}"].project-flash`).count()).toBe(1);
    expect(await page.getByText("Add Folder").count()).toBe(0);
    await context.close();
  });
});
