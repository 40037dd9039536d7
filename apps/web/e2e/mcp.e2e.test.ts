import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import { shoot } from "./chat";
import { FakeEngine } from "./fake/engine";
import { FakeMcp, fakeIdentity, fakeTools } from "./fake/mcp";
import { closeBrowser, openPage } from "./harness";
import { unnamedControls, unreachedByTab } from "./settingsChecks";

// The MCP Servers page in the real page against servers held in memory: cards merged across clients,
// reading again only while something starts, the server page's switches, and the form.

afterAll(() => closeBrowser());

const files = { command: "npx", args: ["-y", "@acme/files", "--root", "/home/ann/my docs"], env: { FILES_TOKEN: "secret-1" } };

function servers(): FakeMcp {
  const mcp = new FakeMcp();
  mcp.add("files", files);
  mcp.add("search", { url: "https://mcp.example.com/search", headers: { Authorization: "Bearer secret-2" } });
  mcp.tools.set("search", [...fakeTools("web", 6), ...fakeTools("image", 6)]);
  mcp.groups = [
    {
      agent: "claude",
      file: "/home/ann/.claude.json",
      servers: [
        { key: fakeIdentity(files), name: "files", scope: "user", project: null, file: "/home/ann/.claude.json", command: files.command, args: files.args, url: null, env: ["FILES_TOKEN"], status: "ready", relayed: true, tools: [], error: null },
        { key: "id:linear", name: "linear", scope: "project", project: "/home/ann/src/app", file: "/home/ann/src/app/.mcp.json", command: "npx", args: ["linear-mcp"], url: null, env: [], status: "unapproved", relayed: false, tools: [], error: null },
      ],
    },
    { agent: "codex", file: "/home/ann/.codex/config.toml", servers: [] },
  ];
  return mcp;
}

const dialog = (page: Page) => page.getByRole("dialog", { name: "Settings" });
const card = (page: Page, name: string) => dialog(page).locator("[data-card-id]").filter({ has: page.locator(`text="${name}"`) });

async function openMcp(mcp: FakeMcp) {
  const opened = await openPage({
    path: "/",
    viewport: { width: 1280, height: 800 },
    reducedMotion: "reduce",
    prepare: (native) => {
      new FakeEngine().install(native);
      mcp.install(native);
    },
  });
  // The first page of a fresh browser can take a while to boot on a loaded machine.
  await opened.page.getByRole("button", { name: "Settings", exact: true }).click({ timeout: 30_000 });
  opened.page.setDefaultTimeout(8000);
  await dialog(opened.page).getByRole("button", { name: "MCP Servers" }).click();
  return opened;
}

describe("MCP servers page", () => {
  it("shows a server of Quorbelin and Claude Code as one card, reads again while it starts, and stops once it is ready", async () => {
    const mcp = servers();
    mcp.servers.get("files")!.startingReads = 3;
    const { page, context, fake, pageErrors } = await openMcp(mcp);
    const files = card(page, "files");
    await expect.poll(() => files.locator("[title]").evaluateAll((logos) => logos.map((logo) => logo.getAttribute("title")))).toEqual(["Quorbelin", "Claude Code"]);
    expect(await files.getAttribute("title")).toBe('npx -y @acme/files --root "/home/ann/my docs"');
    // The Claude Code entry is ready, so the card is ready while Quorbelin's copy still starts.
    expect(await files.locator("[data-status]").getAttribute("data-status")).toBe("ready");
    await expect.poll(() => files.innerText(), { timeout: 15_000 }).toContain("3 tools");
    await expect.poll(() => dialog(page).getByRole("button", { name: /^All 3/ }).count()).toBe(1);
    expect(await dialog(page).getByRole("button", { name: /Quorbelin 2/ }).count()).toBe(1);
    expect(await dialog(page).getByRole("button", { name: /Claude Code 2/ }).count()).toBe(1);

    // The page reads the lists on opening and once a second while the server starts: four reads in all.
    await expect.poll(() => fake.callsOf("list_mcp_servers").length).toBe(4);
    // With nothing starting, no timer is left to read again: the page's clock runs on without a read.
    await page.clock.install();
    await page.clock.runFor(5_000);
    expect(fake.callsOf("list_mcp_servers")).toHaveLength(4);
    expect(fake.callsOf("list_cli_mcp_servers")).toHaveLength(4);

    // The program's server that is not approved is faded and says so.
    expect(await card(page, "linear").innerText()).toContain("Not approved");
    await dialog(page).getByRole("button", { name: /Claude Code 2/ }).click();
    expect(await dialog(page).locator("[data-card-id]").count()).toBe(2);
    await dialog(page).getByRole("searchbox", { name: "Search MCP servers" }).fill("nothing here");
    expect(await dialog(page).getByText("Nothing matches “nothing here”").count()).toBe(1);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("switches off only the filtered tools, keeps one save at a time, and warns over the budget", async () => {
    const mcp = servers();
    mcp.budget = 10;
    const { page, context, fake, pageErrors } = await openMcp(mcp);
    await expect.poll(() => dialog(page).getByRole("status").innerText()).toBe("15 tools are on, and an API request takes 10. The last 5 are left out; turn some off on a server's page.");
    await card(page, "search").click();
    expect(await dialog(page).getByText("12 of 12 tools on").count()).toBe(1);
    await dialog(page).getByRole("textbox", { name: "Filter tools" }).fill("image");
    expect(await dialog(page).getByRole("switch", { name: /^image_/ }).count()).toBe(6);
    expect(await dialog(page).getByRole("switch", { name: /^web_/ }).count()).toBe(0);
    // A click while the save runs is ignored: it would save from the list read before.
    let release = () => {};
    mcp.saveGate = new Promise((resolve) => (release = resolve));
    await dialog(page).getByRole("button", { name: "All off" }).click();
    await expect.poll(() => fake.callsOf("save_mcp_server").length).toBe(1);
    await dialog(page).getByRole("switch", { name: "image_0" }).click();
    mcp.saveGate = null;
    release();
    await expect.poll(() => dialog(page).getByText("6 of 12 tools on").count()).toBe(1);
    expect(fake.callsOf("save_mcp_server")).toEqual([
      {
        name: "search",
        previous: "search",
        // The hidden header goes back empty, and the engine keeps what it holds.
        server: { url: "https://mcp.example.com/search", headers: { Authorization: "" }, disabledTools: fakeTools("image", 6).map((tool) => tool.name) },
      },
    ]);
    expect(mcp.servers.get("search")!.server.headers).toEqual({ Authorization: "Bearer secret-2" });
    await dialog(page).getByRole("textbox", { name: "Filter tools" }).fill("");
    await dialog(page).getByRole("switch", { name: "image_2" }).click();
    await expect.poll(() => dialog(page).getByRole("switch", { name: "image_2" }).getAttribute("aria-checked")).toBe("true");
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("adds a server by its command line with an empty argument, imports two from JSON, and edits one with its hidden value", async () => {
    const mcp = servers();
    const { page, context, fake, pageErrors } = await openMcp(mcp);
    await dialog(page).getByRole("button", { name: "Add server" }).click();
    const save = dialog(page).getByRole("button", { name: "Save" });
    expect(await save.isDisabled()).toBe(true);
    await dialog(page).getByRole("textbox", { name: "Name" }).fill("notes");
    await dialog(page).getByRole("textbox", { name: "Command or URL" }).fill('node "/home/ann/my server.js" --x ""');
    await dialog(page).getByRole("textbox", { name: "Environment" }).fill("NOTES_DIR=/home/ann/notes\nbad line");
    await save.click();
    await expect.poll(() => card(page, "notes").count()).toBe(1);
    expect(mcp.servers.get("notes")!.server).toEqual({ command: "node", args: ["/home/ann/my server.js", "--x", ""], env: { NOTES_DIR: "/home/ann/notes" } });

    // Editing shows the same command line and the hidden value as dots; saving untouched keeps both.
    await card(page, "notes").click();
    await dialog(page).getByRole("button", { name: "Edit notes" }).click();
    expect(await dialog(page).getByRole("textbox", { name: "Command or URL" }).inputValue()).toBe('node "/home/ann/my server.js" --x ""');
    expect(await dialog(page).getByRole("textbox", { name: "Environment" }).inputValue()).toBe("NOTES_DIR=••••••");
    await dialog(page).getByRole("button", { name: "Save" }).click();
    await expect.poll(() => fake.callsOf("save_mcp_server").length).toBe(2);
    expect(fake.callsOf("save_mcp_server")[1]).toEqual({ name: "notes", previous: "notes", server: { command: "node", args: ["/home/ann/my server.js", "--x", ""], env: { NOTES_DIR: "" } } });
    expect(mcp.servers.get("notes")!.server.env).toEqual({ NOTES_DIR: "/home/ann/notes" });

    // JSON: a refused paste keeps the text, two servers under mcpServers are saved under their keys.
    await expect.poll(() => dialog(page).getByRole("button", { name: "Add server" }).count()).toBe(1);
    await dialog(page).getByRole("button", { name: "Add server" }).click();
    await dialog(page).getByRole("textbox", { name: "Command or URL" }).fill("{");
    const json = dialog(page).getByRole("textbox", { name: "JSON" });
    await expect.poll(() => json.evaluate((box) => box === document.activeElement)).toBe(true);
    await json.fill('{"mcpServers": {"a": {"cmd": "x"}}}');
    await dialog(page).getByRole("button", { name: "Import", exact: true }).click();
    await expect.poll(() => dialog(page).getByRole("alert").innerText()).toBe("No servers with a command or URL in that JSON");
    await json.fill('{"mcpServers": {"git": {"command": "uvx", "args": ["mcp-server-git"]}, "docs": {"url": "https://docs.example.com/mcp"}}}');
    await dialog(page).getByRole("button", { name: "Import", exact: true }).click();
    await expect.poll(() => card(page, "docs").count()).toBe(1);
    expect(fake.callsOf("save_mcp_server").slice(2)).toEqual([
      { name: "git", previous: null, server: { command: "uvx", args: ["mcp-server-git"] } },
      { name: "docs", previous: null, server: { url: "https://docs.example.com/mcp" } },
    ]);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("removes a server only on the second click, and takes a program's server into Quorbelin", async () => {
    const mcp = servers();
    mcp.groups[0].servers.push({ key: "id:web", name: "web", scope: "user", project: null, file: "/home/ann/.claude.json", command: null, args: [], url: "https://web.example.com", env: [], status: "ready", relayed: false, tools: [], error: null });
    const { page, context, fake, pageErrors } = await openMcp(mcp);
    await card(page, "files").click();
    await dialog(page).getByRole("button", { name: "Edit files" }).click();
    const remove = dialog(page).getByRole("button", { name: "Remove", exact: true });
    await remove.click();
    await expect.poll(() => dialog(page).getByRole("button", { name: "Remove server" }).count()).toBe(1);
    expect(fake.callsOf("remove_mcp_server")).toEqual([]);
    await dialog(page).getByRole("button", { name: "Remove server" }).click();
    await expect.poll(() => fake.callsOf("remove_mcp_server")).toEqual([{ name: "files" }]);
    // The Claude Code entry stays on its own.
    await expect.poll(() => card(page, "files").locator('[title="Quorbelin"]').count()).toBe(0);
    expect(await card(page, "files").locator('[title="Claude Code"]').count()).toBe(1);

    await card(page, "web").click();
    await dialog(page).getByRole("button", { name: "Enable in Quorbelin" }).click();
    await expect.poll(() => fake.callsOf("enable_cli_mcp_server")).toEqual([{ key: "id:web" }]);
    await dialog(page).getByRole("button", { name: "Open in editor" }).first().click();
    await expect.poll(() => fake.callsOf("open_mcp_config")).toEqual([{ path: "/home/ann/.claude.json" }]);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("names and reaches every control of the list, a server's page and the form, in both themes", async () => {
    const mcp = servers();
    const { page, context, pageErrors } = await openMcp(mcp);
    await expect.poll(() => card(page, "files").count()).toBe(1);
    const check = async (name: string) => {
      await shoot(page, name, "settings-mcp");
      expect({ name, unnamed: await unnamedControls(page) }).toEqual({ name, unnamed: [] });
      expect({ name, unreached: await unreachedByTab(page) }).toEqual({ name, unreached: [] });
    };
    await check("list");
    await card(page, "files").click();
    await expect.poll(() => dialog(page).getByRole("button", { name: "Edit files" }).count()).toBe(1);
    await check("server");
    await dialog(page).getByRole("button", { name: "Back" }).click();
    await card(page, "search").click();
    await check("tools");
    await dialog(page).getByRole("button", { name: "Back" }).click();
    await dialog(page).getByRole("button", { name: "Add server" }).click();
    await check("form");
    expect(pageErrors).toEqual([]);
    await context.close();
  }, 60_000);
});
