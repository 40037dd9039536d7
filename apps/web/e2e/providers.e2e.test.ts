import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import type { AgentStatus } from "../src/ipc/types";
import { chatEngine, shoot } from "./chat";
import { FakeProviders } from "./fake/providers";
import { closeBrowser, openPage } from "./harness";
import { unnamedControls, unreachedByTab } from "./settingsChecks";

// The Providers page and the API provider editor in the real page against the engine in memory: agent
// detection, downloading and locating programs, and a provider added, used and removed, with its key
// kept out of everything but the two calls that need it.

afterAll(() => closeBrowser());

const ready = (kind: AgentStatus["kind"], version: string): AgentStatus => ({ kind, installed: true, version, signedIn: true, detail: "" });

async function open() {
  const chat = chatEngine();
  chat.engine.state.agents = { claude: ready("claude", "2.1.0"), codex: ready("codex", "0.98.0") };
  chat.engine.state.settings = { ...chat.engine.state.settings, agents: ["claude"] };
  const providers = new FakeProviders();
  providers.models = ["local-large", "local-small", ...Array.from({ length: 8 }, (_, at) => `other-${at}`)].map((id) => ({ id, name: null }));
  const opened = await openPage({
    path: "/",
    viewport: { width: 1280, height: 800 },
    reducedMotion: "reduce",
    prepare: (fake) => {
      chat.install(fake);
      providers.install(fake);
    },
  });
  const { page } = opened;
  page.setDefaultTimeout(8000);
  await expect.poll(() => page.getByTestId("chat-title").innerText()).toBe("Fix the build");
  await page.keyboard.press("Control+Comma");
  await dialog(page).getByRole("button", { name: "Providers" }).click();
  await expect.poll(() => dialog(page).locator("header h2").innerText()).toBe("Providers");
  return { ...opened, engine: chat.engine, providers };
}

const dialog = (page: Page) => page.getByRole("dialog", { name: "Settings" });
const statusOf = (page: Page, name: string) => dialog(page).getByRole("group", { name }).getByTestId("agent-status").innerText();

/** A picture of the given size, made by the browser, as PNG bytes. */
async function png(page: Page, width: number, height: number): Promise<Buffer> {
  const data = await page.evaluate(
    ([width, height]) => {
      const canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      const context = canvas.getContext("2d")!;
      context.fillStyle = "#3574f0";
      context.fillRect(0, 0, width, height);
      return canvas.toDataURL("image/png").slice("data:image/png;base64,".length);
    },
    [width, height],
  );
  return Buffer.from(data, "base64");
}

async function chooseLogo(page: Page, file: { name: string; mimeType: string; buffer: Buffer }) {
  const chooser = page.waitForEvent("filechooser");
  await dialog(page).getByRole("button", { name: /^(Choose|Change) logo$/ }).click();
  await (await chooser).setFiles(file);
}

const logoShown = (page: Page) =>
  dialog(page)
    .getByRole("button", { name: "Change logo" })
    .locator("img")
    .evaluate((image: HTMLImageElement) => (image.complete ? `${image.naturalWidth}x${image.naturalHeight}` : "loading"));

describe("providers page", () => {
  it("detects each program at once and again on window focus, asks before a download, and locates a program", async () => {
    const { page, context, pageErrors, engine, fake } = await open();
    await expect.poll(() => statusOf(page, "Claude Code")).toBe("Ready · v2.1.0");
    await expect.poll(() => statusOf(page, "OpenCode CLI")).toBe("Not installed");
    // The cached answer and a fresh one: two calls for each program.
    await expect.poll(() => fake.callsOf("detect_agent").filter((args) => args.kind === "opencode").length).toBe(2);
    const openCode = dialog(page).getByRole("switch", { name: "Connect OpenCode CLI" });
    expect(await openCode.isDisabled()).toBe(true);

    // Installed in a terminal meanwhile: the window's focus brings it in without reopening the page.
    engine.state.agents.opencode = ready("opencode", "1.4.2");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await expect.poll(() => statusOf(page, "OpenCode CLI")).toBe("Ready · v1.4.2");
    await expect.poll(() => openCode.isDisabled()).toBe(false);
    await openCode.click();
    await expect.poll(() => engine.state.settings.agents).toEqual(["claude", "opencode"]);

    // Download runs the maker's installer: nothing happens until the person agrees.
    const antigravity = dialog(page).getByRole("group", { name: "Antigravity CLI" });
    await antigravity.getByRole("button", { name: "Download" }).click();
    await expect.poll(() => fake.callsOf("plugin:dialog|message").length).toBe(1);
    expect(fake.callsOf("install_cli")).toEqual([]);
    const detections = fake.callsOf("detect_agent").length;
    fake.dialogAnswers.push(true);
    await antigravity.getByRole("button", { name: "Download" }).click();
    await expect.poll(() => fake.callsOf("install_cli")).toEqual([{ kind: "antigravity" }]);
    await expect.poll(() => fake.callsOf("detect_agent").length).toBe(detections + 4);

    fake.dialogAnswers.push(["/opt/antigravity/bin/antigravity"]);
    await antigravity.getByRole("button", { name: "Locate Antigravity CLI" }).click();
    await expect.poll(() => engine.state.settings.agentPaths).toEqual({ antigravity: "/opt/antigravity/bin/antigravity" });
    const auto = antigravity.getByRole("button", { name: "Auto-detect Antigravity CLI path" });
    expect(await auto.getAttribute("title")).toBe("/opt/antigravity/bin/antigravity");
    expect(await antigravity.getByRole("button", { name: "Download" }).count()).toBe(0);
    await auto.click();
    await expect.poll(() => engine.state.settings.agentPaths).toEqual({});

    // A system prompt of blanks leaves no entry.
    await dialog(page).getByRole("button", { name: "Codex system prompt" }).click();
    const prompt = dialog(page).getByRole("textbox", { name: "Codex system prompt" });
    await prompt.fill("Prefer small commits.");
    await dialog(page).getByRole("button", { name: "Save", exact: true }).click();
    await expect.poll(() => engine.state.settings.systemPrompts).toEqual({ codex: "Prefer small commits." });
    await dialog(page).getByRole("button", { name: "Codex system prompt" }).click();
    expect(await dialog(page).getByRole("button", { name: "Codex system prompt" }).getAttribute("aria-expanded")).toBe("true");
    await shoot(page, "providers-prompt", "settings");
    expect(await unnamedControls(page)).toEqual([]);
    await prompt.fill("   ");
    await dialog(page).getByRole("button", { name: "Save", exact: true }).click();
    await expect.poll(() => engine.state.settings.systemPrompts).toEqual({});
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("adds a custom provider with a scaled logo, fetched models and a key that goes nowhere else, then removes it on the second click", async () => {
    const { page, context, pageErrors, engine, fake, providers } = await open();
    const secret = "sk-e2e-secret-7781";
    await dialog(page).getByRole("button", { name: "Custom" }).click();
    await expect.poll(() => page.evaluate(() => document.activeElement?.closest("label")?.textContent)).toBe("Name");
    expect(await dialog(page).getByText("New provider").count()).toBe(1);

    await chooseLogo(page, { name: "wide.png", mimeType: "image/png", buffer: await png(page, 1024, 512) });
    await expect.poll(() => logoShown(page)).toBe("128x64");
    await chooseLogo(page, { name: "small.png", mimeType: "image/png", buffer: await png(page, 64, 64) });
    await expect.poll(() => logoShown(page)).toBe("64x64");
    await chooseLogo(page, { name: "notes.png", mimeType: "image/png", buffer: Buffer.from("not a picture at all\n") });
    await expect.poll(() => dialog(page).getByRole("alert").innerText()).toBe("That file is not an image Quorbelin can read");
    expect(await logoShown(page)).toBe("64x64");

    await dialog(page).getByLabel("Name", { exact: true }).fill("Local");
    await dialog(page).getByLabel("Base URL").fill("http://127.0.0.1:8080/v1");
    await dialog(page).getByLabel("API key", { exact: true }).fill(secret);
    await dialog(page).getByRole("button", { name: "Fetch models" }).click();
    await expect.poll(() => dialog(page).getByTestId("fetched-models").getByRole("checkbox").count()).toBe(10);
    await dialog(page).getByRole("textbox", { name: "Search models" }).fill("LOCAL");
    await expect.poll(() => dialog(page).getByTestId("fetched-models").getByRole("checkbox").count()).toBe(2);
    await dialog(page).getByRole("checkbox", { name: "local-large" }).check();
    await dialog(page).getByRole("checkbox", { name: "local-small" }).check();
    await dialog(page).getByRole("button", { name: "Headers" }).click();
    await dialog(page).getByRole("button", { name: "Add header" }).click();
    await dialog(page).getByLabel("Header 1 name").fill("X-Org");
    await dialog(page).getByLabel("Header 1 value").fill("acme");
    await shoot(page, "provider-editor", "settings");
    expect(await unnamedControls(page)).toEqual([]);
    expect(await unreachedByTab(page)).toEqual([]);

    await dialog(page).getByRole("button", { name: "Save", exact: true }).click();
    const summary = dialog(page).getByRole("group", { name: "Local" }).getByTestId("provider-summary");
    await expect.poll(() => summary.innerText()).toBe("local-large, local-small · key in system keychain");
    await expect.poll(() => engine.state.settings.agents).toEqual(["claude", "api"]);
    expect(providers.providers[0]).toMatchObject({ key: secret, headers: [{ name: "X-Org", value: "acme" }] });
    expect(providers.providers[0].logo).toMatch(/^data:image\/png;base64,/);

    // The key left the page in these two calls only, and is kept nowhere in it.
    const carriers = fake.calls.filter((call) => JSON.stringify(call.args).includes(secret)).map((call) => call.cmd);
    expect(new Set(carriers)).toEqual(new Set(["fetch_api_models", "save_api_provider"]));
    const kept = await page.evaluate(async () => {
      const storage = [localStorage, sessionStorage].flatMap((store) => Object.keys(store).map((key) => `${key}=${store.getItem(key)}`));
      const databases = (await indexedDB.databases()).map((database) => database.name);
      const inputs = [...document.querySelectorAll("input, textarea")].map((field) => (field as HTMLInputElement).value);
      return [...storage, ...databases, document.cookie, document.documentElement.outerHTML, ...inputs].join("\n");
    });
    expect(kept).not.toContain(secret);

    // Opened again, the stored header value is masked and the key is not shown.
    await dialog(page).getByRole("button", { name: "Edit Local" }).click();
    expect(await dialog(page).getByLabel("Header 1 value").inputValue()).toBe("••••••");
    expect(await dialog(page).getByLabel("API key", { exact: true }).getAttribute("placeholder")).toBe("Saved in the system keychain");
    await dialog(page).getByRole("button", { name: "Save", exact: true }).click();
    await expect.poll(() => fake.callsOf("save_api_provider").length).toBe(2);
    expect(fake.callsOf("save_api_provider")[1]).toMatchObject({ key: { action: "keep" }, provider: { headers: [{ name: "X-Org", value: "" }] } });
    expect(providers.providers[0].headers).toEqual([{ name: "X-Org", value: "acme" }]);

    // Turned off, the built-in agent has no model left and leaves `agents`.
    await dialog(page).getByRole("switch", { name: "Use Local" }).click();
    await expect.poll(() => engine.state.settings.agents).toEqual(["claude"]);

    await dialog(page).getByRole("button", { name: "Edit Local" }).click();
    const remove = dialog(page).getByRole("button", { name: "Remove", exact: true });
    await remove.click();
    expect(await dialog(page).getByRole("button", { name: "Remove provider and key" }).count()).toBe(1);
    expect(fake.callsOf("remove_api_provider")).toEqual([]);
    await dialog(page).getByRole("button", { name: "Remove provider and key" }).click();
    await expect.poll(() => fake.callsOf("remove_api_provider")).toEqual([{ id: "local" }]);
    await expect.poll(() => dialog(page).getByRole("group", { name: "Local" }).count()).toBe(0);
    expect(providers.providers).toEqual([]);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("reaches every control with Tab and names them all with a provider listed and the built-in agent connected", async () => {
    const { page, context, pageErrors, engine, providers } = await open();
    providers.providers.push({
      id: "deepseek",
      name: "DeepSeek",
      preset: "deepseek",
      baseUrl: "https://api.deepseek.com/v1",
      enabled: true,
      models: [{ id: "deepseek-chat", name: null }],
      headers: [],
      keyEnv: "DEEPSEEK_API_KEY",
      keyStore: null,
      logo: null,
      systemPrompt: "",
      key: null,
    });
    // The page reads the providers each time it opens.
    await dialog(page).getByRole("button", { name: "Updates" }).click();
    await dialog(page).getByRole("button", { name: "Providers" }).click();
    await expect.poll(() => dialog(page).getByRole("group", { name: "DeepSeek" }).getByTestId("provider-summary").innerText()).toBe("deepseek-chat · key from $DEEPSEEK_API_KEY");
    await expect.poll(() => engine.state.settings.agents).toEqual(["claude", "api"]);
    await expect.poll(() => dialog(page).getByRole("combobox", { name: "Vision model" }).count()).toBe(1);
    await dialog(page).getByRole("combobox", { name: "Default for new tasks" }).selectOption("api");
    await expect.poll(() => engine.state.settings.agents).toEqual(["api", "claude"]);
    await shoot(page, "providers-listed", "settings");
    expect(await unnamedControls(page)).toEqual([]);
    expect(await unreachedByTab(page)).toEqual([]);
    expect(pageErrors).toEqual([]);
    await context.close();
  });
});
