import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import type { ImportSource, Settings } from "../src/ipc/types";
import { chatEngine, shoot } from "./chat";
import { unnamedControls, unreachedByTab } from "./settingsChecks";
import { installCatalog, sampleCatalog, type CatalogState } from "./fake/catalog";
import { FakeEngine, newThread } from "./fake/engine";
import { closeBrowser, openPage } from "./harness";

// The Agents, Skills, Hooks and CLIs pages of the settings dialog in the real page, against the engine in
// memory with a catalogue of agents, skills, plug-ins and the two programs' reports; and the first-run
// set-up's import of conversations. Screenshots go to test-results/settings/.

afterAll(() => closeBrowser());

async function open(change?: (catalog: CatalogState) => void) {
  const { engine, install } = chatEngine();
  const catalog = sampleCatalog();
  change?.(catalog);
  const opened = await openPage({
    path: "/",
    viewport: { width: 1280, height: 800 },
    reducedMotion: "reduce",
    prepare: (fake) => {
      install(fake);
      installCatalog(fake, catalog, () => engine.state.settings);
    },
  });
  await expect.poll(() => opened.page.getByTestId("chat-title").innerText()).toBe("Fix the build");
  return { ...opened, engine, catalog };
}

const dialog = (page: Page) => page.getByRole("dialog", { name: "Settings" });

async function showSection(page: Page, section: string) {
  if ((await dialog(page).count()) === 0) await page.keyboard.press("Control+Comma");
  await dialog(page).getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: section, exact: true }).click();
  await expect.poll(() => dialog(page).locator("header h2").innerText()).toBe(section);
}

const region = (page: Page, section: string) => dialog(page).getByRole("region", { name: section, exact: true });

describe("agents, skills, hooks and CLIs pages", () => {
  it("reaches every control with Tab, names them all, and draws each page in both themes", async () => {
    const { page, context, pageErrors } = await open();
    const ready: Record<string, string> = { Agents: "dev-engineer", Skills: "release-notes", Hooks: "Before shell commands", CLIs: "tengu_fast_mode" };
    for (const [section, text] of Object.entries(ready)) {
      await showSection(page, section);
      await expect.poll(() => region(page, section).innerText()).toContain(text);
      await shoot(page, section.toLowerCase(), "settings");
      expect({ section, unnamed: await unnamedControls(page) }).toEqual({ section, unnamed: [] });
      expect({ section, unreached: await unreachedByTab(page) }).toEqual({ section, unreached: [] });
    }
    expect(pageErrors).toEqual([]);
    await context.close();
  }, 90_000);

  it("Agents: filters by Primary and search, creates a trimmed name, and Edit opens the file", async () => {
    const { page, context, fake, catalog } = await open();
    await showSection(page, "Agents");
    const page_ = region(page, "Agents");
    const docScout = page_.getByRole("button", { name: "Edit doc-scout" });
    await page_.getByRole("button", { name: "Primary 1" }).click();
    await expect.poll(() => docScout.count()).toBe(0);
    await page_.getByRole("textbox", { name: "Search agents" }).fill("scout");
    await expect.poll(() => page_.innerText()).toContain("Nothing matches “scout”");
    await page_.getByRole("button", { name: "All 2" }).click();
    await expect.poll(() => docScout.count()).toBe(1);

    await page_.getByRole("button", { name: "New agent" }).click();
    const name = page_.getByRole("textbox", { name: "New agent's name" });
    expect(await name.evaluate((element) => element === document.activeElement)).toBe(true);
    expect(await page_.getByRole("button", { name: "Create" }).isDisabled()).toBe(true);
    // Escape closes the row, not the dialog.
    await page.keyboard.press("Escape");
    await expect.poll(() => name.count()).toBe(0);
    expect(await dialog(page).count()).toBe(1);

    await page_.getByRole("button", { name: "New agent" }).click();
    await name.fill("  Bad Name ");
    await page.keyboard.press("Enter");
    await expect.poll(() => page_.getByRole("alert").innerText()).toBe("An agent's name uses lower-case letters, digits and dashes");
    expect(fake.callsOf("create_agent")).toEqual([{ name: "Bad Name" }]);
    await name.fill(" test-writer ");
    await page_.getByRole("button", { name: "Create" }).click();
    await expect.poll(() => name.count()).toBe(0);
    expect(fake.callsOf("create_agent").at(-1)).toEqual({ name: "test-writer" });

    await page_.getByRole("button", { name: "Edit doc-scout" }).click();
    await expect.poll(() => fake.callsOf("open_agent")).toEqual([{ path: catalog.agents.agents[1].path, projectId: null }]);
    await context.close();
  });

  it("Skills: a skill the watch sends appears at once; switching it off writes its name once; closing unwatches", async () => {
    const { page, context, fake, engine, catalog } = await open();
    await showSection(page, "Skills");
    const page_ = region(page, "Skills");
    await expect.poll(() => page_.innerText()).toContain("review-ui");
    const channel = fake.channelOf("watch_skills", "onChange");
    const added = { name: "test-plan", description: "Write a test plan", path: `${catalog.skills.dir}/test-plan/SKILL.md`, enabled: true };
    await fake.send(channel, [{ ...catalog.skills, skills: [...catalog.skills.skills, added] }]);
    await expect.poll(() => page_.innerText()).toContain("test-plan");
    expect(await page_.getByRole("button", { name: "All 3" }).count()).toBe(1);

    const toggle = page_.getByRole("switch", { name: "$review-ui" });
    for (const expected of ["false", "true", "false"]) {
      await toggle.click();
      await expect.poll(() => toggle.getAttribute("aria-checked")).toBe(expected);
    }
    await expect.poll(() => engine.state.settings.disabledSkills).toEqual(["review-ui"]);
    await page_.getByRole("button", { name: "Off 1" }).click();
    await expect.poll(() => page_.getByRole("switch").count()).toBe(1);

    await page_.getByRole("button", { name: "Edit review-ui" }).click();
    await expect.poll(() => catalog.opened).toEqual([`${catalog.skills.dir}/review-ui/SKILL.md`]);

    // A folder chosen is stored and the watch starts again.
    fake.dialogAnswers.push(["/home/ann/team-skills"]);
    await page_.getByRole("button", { name: "Change…" }).click();
    await expect.poll(() => engine.state.settings.skillsDir).toBe("/home/ann/team-skills");
    await expect.poll(() => fake.callsOf("watch_skills").length).toBe(2);
    expect(fake.callsOf("plugin:dialog|open")[0]).toMatchObject({ directory: true, defaultPath: catalog.skills.dir });
    await page_.getByRole("button", { name: "Use default" }).click();
    await expect.poll(() => engine.state.settings.skillsDir).toBe(null);

    expect(fake.callsOf("unwatch_skills")).toEqual([]);
    await showSection(page, "Hooks");
    await expect.poll(() => fake.callsOf("unwatch_skills").length).toBe(1);
    await context.close();
  });

  it("Skills: when the watch cannot start, the failure shows and the list is read once", async () => {
    const { page, context, fake } = await open((catalog) => (catalog.skillsWatchFailure = "Couldn't watch the skills folder: too many watches"));
    // The composer reads the list for its own menus.
    const before = fake.callsOf("list_skills").length;
    await showSection(page, "Skills");
    const page_ = region(page, "Skills");
    await expect.poll(() => page_.getByRole("alert").innerText()).toBe("Couldn't watch the skills folder: too many watches");
    expect(await page_.getByRole("switch", { name: "$release-notes" }).count()).toBe(1);
    expect(fake.callsOf("list_skills").length).toBe(before + 1);
    await context.close();
  });

  it("Hooks: titles each hook, says who does not run it, and a plug-in switched off is stored and read again", async () => {
    const { page, context, fake, engine } = await open();
    await showSection(page, "Hooks");
    const page_ = region(page, "Hooks");
    await expect.poll(() => page_.innerText()).toContain("1 on · 3 hooks");
    const text = await page_.innerText();
    expect(text).toContain("Not run by OpenCode CLI");
    expect(text).toContain("Edit|Write");
    expect(text).not.toContain("Bash|run_command");
    expect(text).toMatch(/After each turn[\s\S]*Not run\b[\s\S]*notes → append/);
    expect(text).toContain("Stops waits that run too long");
    const hook = page_.getByRole("button", { name: /Before shell commands/ });
    await hook.click();
    expect(await hook.getAttribute("aria-expanded")).toBe("true");
    await expect.poll(() => page_.innerText()).toMatch(/Timeout\s*30s/);

    const reads = fake.callsOf("list_plugins").length;
    await page_.getByRole("switch", { name: "Guard is on" }).click();
    await expect.poll(() => engine.state.settings.disabledPlugins).toEqual(["guard"]);
    await expect.poll(() => fake.callsOf("list_plugins").length).toBe(reads + 1);
    await expect.poll(() => page_.innerText()).toContain("0 on · 0 hooks");
    await context.close();
  });

  it("CLIs: Codex's stable flag that is off is kept and shows off; an empty diagnostic says Nothing to report.", async () => {
    const { page, context } = await open();
    await showSection(page, "CLIs");
    const page_ = region(page, "CLIs");
    await expect.poll(() => page_.innerText()).toContain("1 of 3 flags on");
    await page_.getByRole("button", { name: "Doctor" }).click();
    await expect.poll(() => page_.getByRole("region", { name: "claude doctor" }).innerText()).toContain("Nothing to report.");

    await page_.getByRole("radio", { name: "Codex" }).click();
    await expect.poll(() => page_.innerText()).toContain("2 of 3 flags on");
    // The other program's output went with its view.
    expect(await page_.getByRole("region", { name: "claude doctor" }).count()).toBe(0);
    await page_.getByRole("button", { name: "Stable only" }).click();
    const table = page_.getByRole("region", { name: "Feature flags" });
    await expect.poll(() => table.innerText()).not.toContain("rmcp_client");
    expect(await table.getByRole("row", { name: /unified_exec/ }).innerText()).toMatch(/unified_exec\s+stable\s+off/);
    await page_.getByRole("button", { name: "Doctor" }).click();
    await expect.poll(() => page_.getByRole("region", { name: "codex doctor" }).innerText()).toContain("Everything is set up.");
    expect(await page_.innerText()).toMatch(/GPT-6\s*272k\s*medium\s*multi-agent/);
    await context.close();
  });

  it("CLIs: a failed read offers Read again", async () => {
    const { page, context, catalog } = await open((held) => (held.claude = "Claude Code is not installed"));
    await showSection(page, "CLIs");
    const page_ = region(page, "CLIs");
    await expect.poll(() => page_.getByRole("alert").innerText()).toBe("Claude Code is not installed");
    catalog.claude = sampleCatalog().claude;
    await page_.getByRole("button", { name: "Read again" }).click();
    await expect.poll(() => page_.innerText()).toContain("2.1.4");
    await context.close();
  });
});

describe("first-run set-up: importing conversations", () => {
  it("keeps the first source's count across a failed second source and its retry, and the workspace lists the imported chats", async () => {
    const engine = new FakeEngine({
      settings: { ...new FakeEngine().state.settings, onboarded: false } as Settings,
      agents: {
        claude: { kind: "claude", installed: true, signedIn: true, version: "2.1.4", detail: "" },
        codex: { kind: "codex", installed: true, signedIn: true, version: "0.50.0", detail: "" },
      },
      imports: { claude: { kind: "claude", found: 4, new: 3, subagents: 0 }, codex: { kind: "codex", found: 2, new: 2, subagents: 0 } },
    });
    engine.state.threads.push(newThread("old", { title: "an older chat" }));
    let codexFailures = 1;
    const { page, fake, context, pageErrors } = await openPage({
      path: "/",
      viewport: { width: 1280, height: 800 },
      reducedMotion: "reduce",
      prepare: (native) => {
        engine.install(native);
        native.on("import_threads", ({ args }) => {
          const [kind] = args.kinds as ImportSource[];
          if (kind === "codex" && codexFailures-- > 0) throw "Couldn't read ~/.codex/sessions: input/output error";
          const held = engine.state.imports[kind];
          if (typeof held !== "object") return 0;
          for (let at = 0; at < held.new; at += 1) engine.state.threads.push(newThread(`${kind}${at}`, { title: `${kind} conversation ${at + 1}` }));
          const count = held.new;
          held.new = 0;
          return count;
        });
      },
    });
    // As after "Run setup again" in a window that last showed the workspace: the thread list is asked
    // for before the set-up shows.
    await expect.poll(() => page.getByRole("heading", { name: "Connect your coding agents" }).isVisible()).toBe(true);
    await page.evaluate(() => localStorage.setItem("quorbelinScreen", "workspace"));
    await page.reload();
    await expect.poll(() => page.getByRole("checkbox", { name: /Codex/ }).getAttribute("aria-checked")).toBe("true");
    await page.getByRole("button", { name: "Continue" }).click();

    const sources = page.getByRole("group", { name: "Providers to import from" });
    await expect.poll(() => sources.innerText()).toMatch(/3 conversations to import[\s\S]*2 conversations to import/);
    await page.getByRole("button", { name: "Continue" }).click();
    await expect.poll(() => page.getByRole("alert").innerText()).toBe("Couldn't read ~/.codex/sessions: input/output error");
    expect(await page.getByRole("heading", { name: "Import your conversations" }).isVisible()).toBe(true);
    await shoot(page, "setup-import-failed", "settings");

    await page.getByRole("button", { name: "Continue" }).click();
    await expect.poll(() => page.getByRole("heading", { name: "Set up your projects" }).isVisible()).toBe(true);
    // The retry imported Codex only.
    expect(fake.callsOf("import_threads")).toEqual([{ kinds: ["claude"] }, { kinds: ["codex"] }, { kinds: ["codex"] }]);
    await page.getByRole("button", { name: "Continue" }).click();
    await expect.poll(() => page.getByRole("definition").nth(1).innerText()).toBe("5 conversations imported");
    await shoot(page, "setup-ready", "settings");

    const lastImport = fake.calls.findLastIndex((call) => call.cmd === "import_threads");
    await page.getByRole("button", { name: "Start your first task" }).click();
    await expect.poll(() => page.getByRole("tree", { name: "Tasks" }).innerText()).toContain("Codex conversation 2");
    expect(fake.calls.slice(lastImport).filter((call) => call.cmd === "list_threads").length).toBe(1);
    expect(pageErrors.filter((error) => !error.includes("input/output error"))).toEqual([]);
    await context.close();
  });
});
