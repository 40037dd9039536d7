import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import { chatEngine } from "./chat";
import { installCatalog, sampleCatalog } from "./fake/catalog";
import { defaultPermissionRules, newMessage } from "./fake/engine";
import { FakeMcp } from "./fake/mcp";
import type { FakeNative } from "./fake/native";
import { unnamedControls, unreachedByTab } from "./settingsChecks";
import { scrollToRule } from "./settingsRules";
import { closeBrowser, openPage, writeOutput } from "./harness";

// The settings dialog in the real page against the engine in memory: how it opens and closes, that each
// section's controls are reached by keyboard and named, and the pages' changes as the engine sees them.

afterAll(() => closeBrowser());


const manyRules = [
  ...defaultPermissionRules,
  ...Array.from({ length: 40 }, (_, at) => ({ id: `mine${at}`, kind: "command", pattern: `make target${at}`, effect: "allow" })),
];

function engine() {
  const approval = {
    id: "a1",
    title: "Run make target30",
    detail: "",
    status: "allowed" as const,
    kind: "command" as const,
    questions: [],
    answers: {},
    suggestions: [],
    auto: true,
    rule: { scope: { type: "everywhere" as const }, ruleId: "mine30" },
  };
  const chat = chatEngine([
    newMessage("m1", { text: "Build target 30." }),
    newMessage("m2", { role: "assistant", text: "Built it.", approvals: [approval] }),
  ]);
  const { settings } = chat.engine.state;
  const day = 86_400_000;
  chat.engine.state.scheduled = [
    {
      id: "s0",
      name: "Weekly report",
      prompt: "Sum up the week's changes.",
      schedule: { type: "weekly", days: ["MO", "TH"], time: "09:00" },
      projectId: settings.projects[0].id,
      agent: "claude",
      model: null,
      accessMode: "supervised",
      enabled: true,
      lastRunAt: Date.now() - day,
      nextRunAt: Date.now() + day,
      createdAt: Date.now() - 10 * day,
      recentRuns: [
        { at: Date.now() - day, threadId: null, outcome: "started", detail: null },
        { at: Date.now() - 4 * day, threadId: null, outcome: "failed", detail: "Claude Code is not signed in" },
      ],
    },
  ];
  chat.engine.state.imports = { claude: { kind: "claude", found: 12, new: 3, subagents: 2 }, codex: "Permission denied" };
  chat.engine.state.settings = {
    ...settings,
    agents: ["claude", "codex"],
    tokens: { ...settings.tokens, claudeCompactWindow: 0, codexCompactWindow: 400_000 },
    permissions: { ...settings.permissions, seeded: true, everywhere: { defaults: { command: "ask" }, rules: manyRules as never } },
  };
  return chat;
}

async function open() {
  const chat = engine();
  const prepare = (native: FakeNative) => {
    chat.install(native);
    installCatalog(native, sampleCatalog(), () => chat.engine.state.settings);
    new FakeMcp().install(native);
  };
  const opened = await openPage({ path: "/", viewport: { width: 1280, height: 800 }, reducedMotion: "reduce", prepare });
  await expect.poll(() => opened.page.getByTestId("chat-title").innerText()).toBe("Fix the build");
  return { ...opened, engine: chat.engine };
}

const dialog = (page: Page) => page.getByRole("dialog", { name: "Settings" });
const heading = (page: Page) => dialog(page).locator("header h2").innerText();

/** Opens the dialog with its key; its code loads the first time. */
async function openSettings(page: Page) {
  await page.keyboard.press("Control+Comma");
  await expect.poll(() => dialog(page).locator("header h2").count()).toBe(1);
}

describe("settings dialog", () => {
  it("opens on General with Ctrl+, and from the activity bar; Escape, the overlay and Close shut it and the focus returns", async () => {
    const { page, context, pageErrors } = await open();
    const composer = page.locator(".composer-editor");
    await composer.click();
    await openSettings(page);
    expect(await heading(page)).toBe("General");
    expect(await dialog(page).locator('[aria-current="page"]').innerText()).toBe("General");
    // The workspace behind does not take the focus while the dialog is open.
    expect(await page.evaluate(() => document.querySelector('[role="dialog"]')!.contains(document.activeElement))).toBe(true);

    await page.keyboard.press("Escape");
    await expect.poll(() => dialog(page).count()).toBe(0);
    await expect.poll(() => composer.evaluate((element) => element.contains(document.activeElement))).toBe(true);

    // A section chosen is forgotten on closing.
    const button = page.getByRole("button", { name: "Settings", exact: true });
    expect(await button.getAttribute("title")).toBe("Settings (Ctrl ,)");
    await button.click();
    await dialog(page).getByRole("button", { name: "Updates" }).click();
    expect(await heading(page)).toBe("Updates");
    await dialog(page).getByRole("button", { name: "Close" }).click();
    await expect.poll(() => dialog(page).count()).toBe(0);
    expect(await button.evaluate((element) => element === document.activeElement)).toBe(true);
    await button.click();
    expect(await heading(page)).toBe("General");
    await page.mouse.click(10, 10);
    await expect.poll(() => dialog(page).count()).toBe(0);

    // Escape in a menu of the dialog closes the menu only.
    await page.keyboard.press("Control+Comma");
    await dialog(page).getByRole("button", { name: "Permissions" }).click();
    await dialog(page).getByRole("button", { name: "Rules for Everywhere" }).click();
    await expect.poll(() => dialog(page).getByRole("menu", { name: "Rule scope" }).count()).toBe(1);
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog(page).getByRole("menu").count()).toBe(0);
    expect(await dialog(page).count()).toBe(1);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("reaches every control of each section with Tab, names them all, and draws each in both themes", async () => {
    const { page, context, pageErrors } = await open();
    await openSettings(page);
    const sections = await dialog(page).getByRole("navigation", { name: "Settings sections" }).getByRole("button").allInnerTexts();
    expect(sections).toEqual(["General", "Shortcuts", "Updates", "Providers", "MCP Servers", "Agents", "Skills", "Hooks", "CLIs", "Permissions", "AI Tokenomics", "Projects", "Scheduled", "Imports", "Terminal", "Logging"]);
    for (const section of sections) {
      await dialog(page).getByRole("button", { name: section, exact: true }).click();
      await expect.poll(() => heading(page)).toBe(section);
      for (const theme of ["dark", "light"]) {
        await page.evaluate((value) => document.documentElement.setAttribute("data-theme", value), theme);
        writeOutput(`settings/${section.toLowerCase().replaceAll(" ", "-")}-${theme}.png`, await page.screenshot());
      }
      expect({ section, unnamed: await unnamedControls(page) }).toEqual({ section, unnamed: [] });
      const ruleIds = section === "Permissions" ? manyRules.map((rule) => rule.id) : [];
      expect({ section, unreached: await unreachedByTab(page, ruleIds) }).toEqual({ section, unreached: [] });
    }
    expect(pageErrors).toEqual([]);
    await context.close();
  }, 120_000);
});

describe("general page", () => {
  it("shows Flare without a logo, saves the theme and icon, and keeps the background when the picture is cancelled or fails", async () => {
    const { page, context, pageErrors, engine, fake } = await open();
    expect(engine.state.settings.logo).toBeNull();
    await openSettings(page);
    const icons = dialog(page).getByRole("radiogroup", { name: "App icon" });
    expect(await icons.getByRole("radio").count()).toBe(24);
    expect(await icons.locator('[aria-checked="true"]').getAttribute("aria-label")).toBe("Flare");
    await icons.getByRole("radio", { name: "Gold" }).click();
    await expect.poll(() => engine.state.settings.logo).toBe("gold");

    await dialog(page).getByRole("radio", { name: "Light" }).click();
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe("light");
    expect(engine.state.settings.theme).toBe("light");

    const backgrounds = dialog(page).getByRole("radiogroup", { name: "Chat background" });
    expect(await backgrounds.getByRole("radio", { name: "Same as all chats" }).count()).toBe(0);
    await backgrounds.getByRole("radio", { name: "Mint" }).click();
    await expect.poll(() => engine.state.settings.chatBackground).toEqual({ kind: "preset", id: "mint" });

    // Cancelled: the dialog answers nothing.
    await dialog(page).getByRole("button", { name: "Choose a picture" }).click();
    await expect.poll(() => fake.callsOf("plugin:dialog|open").length).toBe(1);
    expect(fake.callsOf("plugin:dialog|open")[0]).toMatchObject({ multiple: false, filters: [{ name: "Pictures", extensions: ["png", "jpg", "jpeg", "webp", "gif"] }] });
    // Failed: the engine cannot copy the file.
    fake.dialogAnswers.push(["/home/ann/gone.png"]);
    await dialog(page).getByRole("button", { name: "Choose a picture" }).click();
    await expect.poll(() => dialog(page).getByRole("alert").innerText()).toBe("No such file or directory");
    expect(engine.state.settings.chatBackground).toEqual({ kind: "preset", id: "mint" });
    expect(fake.callsOf("import_background_image")).toEqual([{ path: "/home/ann/gone.png" }]);

    engine.state.files.set("/home/ann/sea.jpg", "picture");
    fake.dialogAnswers.push(["/home/ann/sea.jpg"]);
    await dialog(page).getByRole("button", { name: "Choose a picture" }).click();
    await expect.poll(() => engine.state.settings.chatBackground).toMatchObject({ kind: "image" });
    expect(await dialog(page).getByRole("alert").count()).toBe(0);
    expect(await backgrounds.getByRole("radio", { name: "Picture" }).getAttribute("aria-checked")).toBe("true");

    const goal = engine.state.settings.notifications;
    await dialog(page).getByRole("switch", { name: "Goal completed" }).click();
    await expect.poll(() => engine.state.settings.notifications).toEqual({ ...goal, goalComplete: !goal.goalComplete });
    expect(pageErrors.filter((error) => !error.includes("No such file"))).toEqual([]);
    await context.close();
  });
});

describe("permissions page", () => {
  it("opens from an approval's Change in Settings… with its rule picked in the middle of the view", async () => {
    const { page, context, pageErrors } = await open();
    await page.getByRole("button", { name: /Auto-allowed/ }).click();
    // The rule menu opens over the row under it, which the pointer would hit first.
    await page.getByRole("menuitem", { name: "Change in Settings…" }).evaluate((item: HTMLElement) => item.click());
    await expect.poll(() => dialog(page).count()).toBe(1);
    expect(await heading(page)).toBe("Permissions");
    const picked = dialog(page).locator("[data-picked]");
    expect(await picked.getAttribute("data-rule-id")).toBe("mine30");
    await expect
      .poll(async () => {
        const [row, view] = await Promise.all([picked.boundingBox(), dialog(page).getByRole("region", { name: "Permissions" }).boundingBox()]);
        return Math.abs(row!.y + row!.height / 2 - (view!.y + view!.height / 2)) < 20;
      })
      .toBe(true);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("draws only the rules near the view, and keeps the focused rule drawn when the page scrolls away from it", async () => {
    const { page, context, pageErrors } = await open();
    await openSettings(page);
    await dialog(page).getByRole("button", { name: "Permissions" }).click();
    const rows = dialog(page).locator("[data-rule-id]");
    await expect.poll(() => rows.count()).toBeGreaterThan(0);
    expect(await rows.count()).toBeLessThan(manyRules.length);

    await dialog(page).getByRole("textbox", { name: "Run commands rule" }).first().focus();
    expect(await scrollToRule(page, "mine39")).toBe(true);
    expect(await dialog(page).locator('[data-rule-id="default:cd"]').evaluate((row) => row.contains(document.activeElement))).toBe(true);
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.closest<HTMLElement>("[data-rule-id]")?.dataset.ruleId)).toBe("default:cd");
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("restores a deleted starting rule before the person's own, and moves a rule to a project", async () => {
    const { page, context, pageErrors, engine } = await open();
    await openSettings(page);
    await dialog(page).getByRole("button", { name: "Permissions" }).click();
    const restore = dialog(page).getByRole("button", { name: "Restore defaults" });
    await expect.poll(() => restore.isDisabled()).toBe(true);
    expect(await restore.getAttribute("title")).toBe("The starting rules are all in place");

    // The rule list draws the rows near the view: scroll down to a rule, as a person would.
    expect(await scrollToRule(page, "default:rm")).toBe(true);
    await dialog(page).getByRole("button", { name: "Delete rm", exact: true }).click();
    await expect.poll(() => engine.state.settings.permissions.everywhere.rules.some((rule) => rule.id === "default:rm")).toBe(false);
    await expect.poll(() => restore.isDisabled()).toBe(false);
    await restore.click();
    await expect.poll(() => engine.state.settings.permissions.everywhere.rules.map((rule) => rule.id)).toEqual(manyRules.map((rule) => rule.id));

    expect(await scrollToRule(page, "mine0")).toBe(true);
    await dialog(page).getByRole("button", { name: "Move make target0" }).click();
    await dialog(page).getByRole("menuitem", { name: "Move to app" }).click();
    await expect.poll(() => engine.state.settings.permissions.projects[engine.state.settings.projects[0].id]?.rules.map((rule) => rule.id)).toEqual(["mine0"]);
    expect(engine.state.settings.permissions.everywhere.rules.some((rule) => rule.id === "mine0")).toBe(false);

    // The project's default inherits Everywhere's.
    await dialog(page).getByRole("button", { name: "Rules for Everywhere" }).click();
    await dialog(page).getByRole("menuitemradio", { name: /^app/ }).click();
    await expect.poll(() => dialog(page).getByRole("radio", { name: "Inherit · Ask" }).getAttribute("aria-checked")).toBe("true");
    expect(pageErrors).toEqual([]);
    await context.close();
  });
});

describe("projects, scheduled and imports pages", () => {
  it("removes a project after asking, and its tasks leave the sidebar", async () => {
    const { page, context, pageErrors, engine, fake } = await open();
    await openSettings(page);
    await dialog(page).getByRole("button", { name: "Projects" }).click();
    await dialog(page).getByRole("button", { name: "Remove app" }).click();
    await expect.poll(() => fake.callsOf("plugin:dialog|message").length).toBe(1);
    expect(fake.callsOf("remove_project")).toEqual([]);
    fake.dialogAnswers.push(true);
    await dialog(page).getByRole("button", { name: "Remove app" }).click();
    await expect.poll(() => dialog(page).getByText("No projects yet").count()).toBe(1);
    expect(engine.state.settings.projects).toEqual([]);
    await dialog(page).getByRole("button", { name: "Close" }).click();
    await expect.poll(() => page.locator("[role=treeitem][data-thread-id]").count()).toBe(0);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("adds a daily task, runs one now, and imports a source's new conversations", async () => {
    const { page, context, pageErrors, engine } = await open();
    page.setDefaultTimeout(8000);
    await openSettings(page);
    await dialog(page).getByRole("button", { name: "Scheduled" }).click();
    const card = dialog(page).getByRole("group", { name: "Weekly report" });
    await expect.poll(() => card.innerText()).toContain("Mon, Thu at 09:00");
    await dialog(page).getByRole("button", { name: "New task" }).click();
    const save = dialog(page).getByRole("button", { name: "Save task" });
    expect(await save.isDisabled()).toBe(true);
    await dialog(page).getByLabel("Name", { exact: true }).fill("Morning triage");
    await dialog(page).getByLabel("Prompt").fill("Read the new issues.");
    await dialog(page).getByLabel("Time of day").fill("07:30");
    await save.click();
    await expect.poll(() => engine.state.scheduled.map((task) => [task.name, task.schedule])).toEqual([
      ["Weekly report", { type: "weekly", days: ["MO", "TH"], time: "09:00" }],
      ["Morning triage", { type: "daily", time: "07:30" }],
    ]);
    expect(await dialog(page).getByRole("group", { name: "Morning triage" }).innerText()).toContain("Daily at 07:30");

    await dialog(page).getByRole("button", { name: "Run Weekly report now" }).click();
    await expect.poll(() => card.innerText()).toContain("3 recent runs");

    await dialog(page).getByRole("button", { name: "Imports" }).click();
    const claude = dialog(page).getByRole("group", { name: "Claude Code" });
    await expect.poll(() => claude.innerText()).toContain("3 of 12 conversations not imported yet");
    expect(await claude.innerText()).toContain("2 sub-agent conversations hidden");
    await expect.poll(() => dialog(page).getByRole("group", { name: "Codex" }).innerText()).toContain("Couldn't read saved conversations");
    expect(await dialog(page).getByRole("group", { name: "T3 Code" }).count()).toBe(0);
    await dialog(page).getByRole("button", { name: "Import from Claude Code" }).click();
    await expect.poll(() => claude.innerText()).toContain("All 12 conversations imported");
    expect(engine.state.threads.filter((thread) => thread.id.startsWith("imported"))).toHaveLength(3);
    expect(pageErrors).toEqual([]);
    await context.close();
  });
});

describe("tokenomics, terminal and logging pages", () => {
  it("offers a stored window as its own choice, edits the environment and clamps numbers", async () => {
    const { page, context, pageErrors, engine } = await open();
    page.setDefaultTimeout(8000);
    await openSettings(page);
    await dialog(page).getByRole("button", { name: "AI Tokenomics" }).click();
    expect(await dialog(page).getByRole("radiogroup", { name: "Claude Code compacts at" }).getByRole("radio").allInnerTexts()).toEqual(["Default", "128k", "256k", "512k"]);
    const codex = dialog(page).getByRole("radiogroup", { name: "Codex compacts at" });
    expect(await codex.getByRole("radio").allInnerTexts()).toEqual(["Default", "128k", "256k", "400k", "512k"]);
    expect(await codex.getByRole("radio", { name: "400k" }).getAttribute("aria-checked")).toBe("true");
    await codex.getByRole("radio", { name: "Default" }).click();
    await expect.poll(() => engine.state.settings.tokens.codexCompactWindow).toBe(0);

    await dialog(page).getByRole("button", { name: "Terminal" }).click();
    await dialog(page).getByRole("button", { name: "Add", exact: true }).click();
    await dialog(page).getByRole("button", { name: "Add", exact: true }).click();
    await expect.poll(() => Object.keys(engine.state.settings.terminal.env)).toEqual(["NAME", "NAME_2"]);
    const names = dialog(page).getByRole("textbox", { name: "Variable name" });
    await names.nth(1).fill("NAME");
    await names.nth(1).press("Enter");
    await expect.poll(() => dialog(page).getByRole("alert").innerText()).toBe("There is already a variable named NAME");
    expect(Object.keys(engine.state.settings.terminal.env)).toEqual(["NAME", "NAME_2"]);
    await names.nth(0).fill("");
    await names.nth(0).press("Enter");
    await expect.poll(() => Object.keys(engine.state.settings.terminal.env)).toEqual(["NAME_2"]);

    const size = dialog(page).getByRole("textbox", { name: "Font size" });
    await size.fill("4");
    await size.press("Enter");
    await expect.poll(() => engine.state.settings.terminal.fontSize).toBe(6);
    await expect.poll(() => size.inputValue()).toBe("6");
    const folder = dialog(page).getByRole("textbox", { name: "Starting folder" });
    await folder.fill("/tmp/work");
    await folder.press("Enter");
    await expect.poll(() => engine.state.settings.terminal.cwd).toBe("/tmp/work");
    await folder.fill("");
    await folder.press("Enter");
    await expect.poll(() => engine.state.settings.terminal.cwd).toBeNull();
    expect(await folder.getAttribute("placeholder")).toBe("Project folder");
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("sets a log's level, and exports the logs to the path the save dialog gives", async () => {
    const { page, context, pageErrors, engine, fake } = await open();
    page.setDefaultTimeout(8000);
    await openSettings(page);
    await dialog(page).getByRole("button", { name: "Logging" }).click();
    await dialog(page).getByRole("button", { name: /^Window log level: / }).click();
    await dialog(page).getByRole("menuitemradio", { name: "Debug" }).click();
    await expect.poll(() => engine.state.settings.logging.window).toBe("debug");
    expect(await dialog(page).getByRole("button", { name: "Window log level: Debug" }).count()).toBe(1);

    // Cancelled: nothing is exported.
    await dialog(page).getByRole("button", { name: "Export…" }).click();
    await expect.poll(() => fake.callsOf("plugin:dialog|save").length).toBe(1);
    expect(fake.callsOf("plugin:dialog|save")[0]).toMatchObject({ filters: [{ name: "Zip", extensions: ["zip"] }] });
    expect(String(fake.callsOf("plugin:dialog|save")[0].defaultPath)).toMatch(/^quorbelin-logs-\d{8}T\d{6}\.zip$/);
    expect(fake.callsOf("export_logs")).toEqual([]);
    fake.dialogAnswers.push("/home/ann/logs.zip");
    await dialog(page).getByRole("button", { name: "Export…" }).click();
    await expect.poll(() => fake.callsOf("export_logs")).toEqual([{ path: "/home/ann/logs.zip" }]);
    expect(engine.state.files.has("/home/ann/logs.zip")).toBe(true);
    await dialog(page).getByRole("button", { name: "Open", exact: true }).click();
    await expect.poll(() => fake.callsOf("open_logs_folder").length).toBe(1);
    expect(pageErrors).toEqual([]);
    await context.close();
  });
});

describe("shortcuts page", () => {
  it("refuses an app-wide key, keeps the old one on Escape, and a new key for a new chat holds after a reload", async () => {
    const { page, context, pageErrors, fake } = await open();
    page.setDefaultTimeout(8000);
    await openSettings(page);
    await dialog(page).getByRole("button", { name: "Shortcuts" }).click();
    const key = dialog(page).getByRole("button", { name: "Change shortcut for New chat or task" });
    expect(await key.innerText()).toBe("Ctrl\nT");
    await key.click();
    expect(await key.innerText()).toBe("Press keys…");
    await page.keyboard.press("Control+a");
    await expect.poll(() => dialog(page).getByRole("alert").innerText()).toBe("Ctrl+A is an app-wide shortcut and cannot be reassigned");
    // Escape ends the recording only: the dialog stays and the key is the old one.
    await page.keyboard.press("Escape");
    await expect.poll(() => key.innerText()).toBe("Ctrl\nT");
    expect(await dialog(page).count()).toBe(1);

    await key.click();
    await page.keyboard.press("Control+y");
    await expect.poll(() => key.innerText()).toBe("Ctrl\nY");
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog(page).count()).toBe(0);

    await page.reload();
    await expect.poll(() => page.getByTestId("chat-title").innerText()).toBe("Fix the build");
    await page.locator(".composer-editor").click();
    // Keys run in order: a new chat from Ctrl+T would be asked for before the one from Ctrl+Y.
    await page.keyboard.press("Control+t");
    await page.keyboard.press("Control+y");
    await expect.poll(() => fake.callsOf("create_thread").length).toBeGreaterThan(0);
    expect(fake.callsOf("create_thread")).toHaveLength(1);
    expect(pageErrors).toEqual([]);
    await context.close();
  });
});
