import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import type { LogChunk, TerminalInfo } from "../src/ipc/types";
import { FakeEngine } from "./fake/engine";
import type { FakeNative } from "./fake/native";
import { channelId } from "./fake/wire";
import { closeBrowser, openPage, writeOutput, type OpenedPage } from "./harness";

// The bottom panel in the real page against the fake native layer: terminals whose frames come through
// the channel protocol, logs that grow and rotate, and screenshots that fail and recover. Screenshots in
// both themes go to test-results/panels/.

afterAll(() => closeBrowser());

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

/** Shells of an engine in memory: each spawn gets a channel, and what is typed is echoed back. */
class FakeTerminals {
  readonly terminals: (TerminalInfo & { channel: number })[] = [];
  readonly written: string[] = [];
  private fake!: FakeNative;

  install(fake: FakeNative): void {
    this.fake = fake;
    fake
      .on("terminal_shells", () => [
        { path: "/bin/bash", name: "bash" },
        { path: "/usr/bin/zsh", name: "zsh" },
      ])
      .on("terminal_list", () => this.terminals.map(({ channel: _channel, ...info }) => info))
      .on("terminal_spawn", ({ args }) => {
        const id = this.terminals.length + 1;
        const name = String(args.shell ?? "/bin/bash").split("/").at(-1)!;
        const terminal = { id, name, cwd: String(args.cwd ?? "/home/ann"), running: true, exitCode: null, channel: channelId(args.onFrame)! };
        this.terminals.push(terminal);
        // The prompt comes before the answer, as a real shell's does.
        void fake.send(terminal.channel, [{ type: "output", data: `${name}$ ` }]);
        return { attachment: id, info: { ...terminal, channel: undefined }, screen: "" };
      })
      .on("terminal_write", ({ args }) => {
        const terminal = this.terminals.find((held) => held.id === args.id)!;
        this.written.push(String(args.data));
        void fake.send(terminal.channel, [{ type: "output", data: String(args.data).replace(/\r/g, "\r\n") }]);
        return null;
      })
      .on("terminal_resize", () => null)
      .on("terminal_close", () => null);
  }

  output(id: number, data: string): Promise<void> {
    return this.fake.send(this.terminals[id - 1].channel, [{ type: "output", data }]);
  }

  exit(id: number, code: number): Promise<void> {
    return this.fake.send(this.terminals[id - 1].channel, [{ type: "exit", code }]);
  }
}

/** Logs on disk: each read hands back the file's identity, and a rotated file reads from its start. */
class FakeLogs {
  readonly files = new Map<string, { text: string; identity: string }>([
    ["main.log", { text: "", identity: "main-1" }],
    ["window.log", { text: "2026-12-17 10:00:00.000 [warning] the window started\n", identity: "window-1" }],
    ["agent-codex.log", { text: "", identity: "codex-1" }],
  ]);
  reads = 0;

  install(fake: FakeNative): void {
    fake.on("log_channels", () => [...this.files.keys()]).on("read_log", ({ args }): LogChunk => {
      this.reads += 1;
      const file = this.files.get(String(args.channel));
      if (!file) throw "No such log";
      const offset = Number(args.offset);
      const reset = (args.file !== null && args.file !== undefined && args.file !== file.identity) || offset > file.text.length;
      const from = reset ? 0 : offset;
      return { text: file.text.slice(from), offset: file.text.length, reset: reset && offset > 0, file: file.identity };
    });
  }

  add(name: string, text: string): void {
    this.files.get(name)!.text += text;
  }

  rotate(name: string, text: string): void {
    const file = this.files.get(name)!;
    file.text = text;
    file.identity = `${file.identity}+`;
  }
}

const lines = (from: number, count: number) =>
  Array.from({ length: count }, (_, index) => `2026-12-17 10:00:${String((from + index) % 60).padStart(2, "0")}.000 [info] line ${from + index}\n`).join("");

const screenSvg = (label: string) =>
  `data:image/svg+xml;base64,${Buffer.from(
    `<svg xmlns="http://www.w3.org/2000/svg" width="1280" height="800"><rect width="1280" height="800" fill="#2a6"/><text x="40" y="120" font-size="80">${label}</text></svg>`,
  ).toString("base64")}`;

interface Opened extends OpenedPage {
  engine: FakeEngine;
  shells: FakeTerminals;
  logs: FakeLogs;
}

async function open(computerUse = false): Promise<Opened> {
  const engine = new FakeEngine();
  const project = engine.addProject("/home/ann/src/app");
  const settings = engine.state.settings;
  // Computer use as the Permissions page turns it on: the switch and the screen tools allowed everywhere.
  const everywhere = { ...settings.permissions.everywhere, defaults: { ...settings.permissions.everywhere.defaults, screen: computerUse ? "allow" : undefined } };
  engine.state.settings = { ...settings, activeProjectId: project.id, computerUse, permissions: { ...settings.permissions, everywhere } } as typeof settings;
  const shells = new FakeTerminals();
  const logs = new FakeLogs();
  const opened = await openPage({
    path: "/",
    viewport: { width: 1280, height: 800 },
    reducedMotion: "reduce",
    prepare: (fake) => {
      engine.install(fake);
      shells.install(fake);
      logs.install(fake);
    },
  });
  await expect.poll(() => opened.page.getByRole("tree", { name: "Tasks" }).isVisible()).toBe(true);
  return { ...opened, engine, shells, logs };
}

async function shoot(page: Page, name: string): Promise<void> {
  for (const theme of ["dark", "light"]) {
    await page.evaluate((value) => document.documentElement.setAttribute("data-theme", value), theme);
    // The terminals take the theme's colours from the attribute's watcher.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    writeOutput(`panels/${name}-${theme}.png`, await page.screenshot());
  }
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
}

const terminalRows = (page: Page) => page.locator('[role=group][aria-label="Terminal"] .xterm-rows').innerText();

/** Controls axe finds without a name or out of the keyboard's reach, inside the panel. */
async function axeViolations(page: Page): Promise<string[]> {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (context: unknown, options: unknown) => Promise<{ violations: { id: string; nodes: { target: string[] }[] }[] }> } }).axe;
    const result = await axe.run(document.querySelector('section[aria-label="Panel"]'), {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa"] },
      rules: { "color-contrast": { enabled: false } },
    });
    return result.violations.flatMap((violation) => violation.nodes.map((node) => `${violation.id}: ${node.target.join(" ")}`));
  });
}

describe("terminals", () => {
  it("opens a shell in the project with Ctrl+`, echoes typing, keeps a failed shell and closes with the last one", async () => {
    const { page, fake, shells, context, pageErrors } = await open();
    await page.keyboard.press("Control+Backquote");
    await expect.poll(() => terminalRows(page)).toContain("bash$");
    expect(fake.callsOf("terminal_spawn")[0]).toMatchObject({ cwd: "/home/ann/src/app", shell: null });
    const spawned = fake.callsOf("terminal_spawn")[0];
    expect(Number(spawned.cols)).toBeGreaterThan(20);
    expect(Number(spawned.rows)).toBeGreaterThan(3);
    // The terminal has the focus, so typing reaches the shell.
    await page.keyboard.type("echo hi");
    await page.keyboard.press("Enter");
    await shells.output(1, "hi\r\nbash$ ");
    await expect.poll(() => terminalRows(page)).toMatch(/echo hi\s+hi/);
    expect(shells.written.join("")).toBe("echo hi\r");

    // The panel's key, pressed in the terminal, closes the panel instead of reaching the shell.
    await page.keyboard.press("Control+Backquote");
    await expect.poll(() => page.getByRole("region", { name: "Panel" }).count()).toBe(0);
    await page.keyboard.press("Control+Backquote");
    await expect.poll(() => page.evaluate(() => !!document.activeElement?.closest('[aria-label="Terminal"]'))).toBe(true);
    expect(shells.written.join("")).toBe("echo hi\r");
    await expect.poll(() => terminalRows(page)).toMatch(/echo hi\s+hi/);

    // A second terminal in zsh from the shells menu; the next "New terminal" keeps that shell.
    await page.getByRole("button", { name: "New terminal in a shell" }).click();
    await page.getByRole("menuitemradio", { name: "zsh" }).click();
    await expect.poll(() => page.getByRole("tablist", { name: "Terminals" }).innerText()).toMatch(/bash\s+zsh 2/);
    await expect.poll(() => terminalRows(page)).toContain("zsh$");
    expect(fake.callsOf("terminal_spawn")[1]).toMatchObject({ shell: "/usr/bin/zsh" });
    await shells.exit(2, 3);
    await expect.poll(() => terminalRows(page)).toContain('The terminal process "zsh" terminated with exit code: 3.');
    await expect.poll(() => page.getByRole("tab", { name: "zsh 2" }).getAttribute("title")).toBe("Exited with code 3");
    await shoot(page, "terminals");
    expect(await axeViolations(page)).toEqual([]);

    // Exit 0 closes a terminal; the panel closes with the last one.
    await page.getByRole("tab", { name: "bash" }).click();
    await shells.exit(1, 0);
    await expect.poll(() => page.getByRole("tab", { name: "bash" }).count()).toBe(0);
    await page.getByRole("button", { name: "Kill terminal" }).click();
    await expect.poll(() => page.getByRole("region", { name: "Panel" }).count()).toBe(0);
    expect(fake.callsOf("terminal_close").map((args) => args.id)).toEqual([1, 2]);
    expect(pageErrors).toEqual([]);
    await context.close();
  });

  it("finds its terminals again after a reload, with their screens", async () => {
    const { page, fake, shells, context } = await open();
    await page.keyboard.press("Control+Backquote");
    await expect.poll(() => terminalRows(page)).toContain("bash$");
    await shells.output(1, "before the reload\r\n");
    fake.on("terminal_attach", ({ args }) => {
      const terminal = shells.terminals.find((held) => held.id === args.id)!;
      terminal.channel = channelId(args.onFrame)!;
      return { attachment: 10 + terminal.id, info: { ...terminal, channel: undefined }, screen: "bash$ before the reload\r\n" };
    });
    await page.reload();
    await expect.poll(() => page.getByRole("tree", { name: "Tasks" }).isVisible()).toBe(true);
    // Output while the panel is closed waits behind the screen.
    await expect.poll(() => fake.callsOf("terminal_attach").length).toBe(0);
    await page.keyboard.press("Control+Backquote");
    await expect.poll(() => fake.callsOf("terminal_attach").length).toBe(1);
    await shells.output(1, "after\r\n");
    await expect.poll(() => terminalRows(page)).toMatch(/before the reload\s+after/);
    // Re-attached, not started anew; sizes go out under the new attachment.
    expect(fake.callsOf("terminal_spawn").length).toBe(1);
    await expect.poll(() => fake.callsOf("terminal_resize").some((args) => args.attachment === 11)).toBe(true);
    await context.close();
  });
});

describe("output", () => {
  it("lists the logs in order, follows one, colours its levels, starts over on a rotation and stops following when scrolled up", async () => {
    const { page, fake, logs, engine, context } = await open();
    logs.add("main.log", lines(0, 50));
    await page.keyboard.press("Control+Shift+U");
    const view = page.getByRole("log", { name: "Output" });
    await expect.poll(() => view.innerText()).toContain("line 49");
    const logButton = page.getByRole("button", { name: "Log: Main" });
    await logButton.click();
    expect(await page.getByRole("menu", { name: "Logs" }).innerText()).toMatch(/^Main\s+Window\s+Codex$/);
    await page.keyboard.press("Escape");
    // The level word is coloured by level.
    expect(await view.locator(":scope > div > div").first().locator("span").nth(1).getAttribute("class")).toBe("text-accent-text");

    // The chosen log's level is changed in place.
    await page.getByRole("button", { name: /^Main log level/ }).click();
    await page.getByRole("menuitemradio", { name: "Debug" }).click();
    await expect.poll(() => engine.state.settings.logging.app).toBe("debug");

    // Lines written later show at the bottom, followed.
    logs.add("main.log", lines(50, 200));
    await expect.poll(() => view.innerText()).toContain("line 249");
    const atBottom = () => view.evaluate((element) => element.scrollHeight - element.scrollTop - element.clientHeight <= 4);
    await expect.poll(atBottom).toBe(true);
    await shoot(page, "output");

    // Scrolled up, new lines arrive without moving the view.
    await view.evaluate((element) => (element.scrollTop = 100));
    logs.add("main.log", lines(250, 50));
    // (Read from the text: lines out of view are not drawn, so they are not in the view's inner text.)
    await expect.poll(() => view.evaluate((element) => element.textContent)).toContain("line 299");
    expect(await view.evaluate((element) => element.scrollTop)).toBe(100);
    // Back at the bottom, it follows again.
    await view.evaluate((element) => (element.scrollTop = element.scrollHeight));
    logs.add("main.log", lines(300, 50));
    await expect.poll(() => view.innerText()).toContain("line 349");
    await expect.poll(atBottom).toBe(true);

    // A rotated log clears the view and goes on with the new file.
    logs.rotate("main.log", "2026-12-17 11:00:00.000 [error] a fresh file\n" + lines(400, 500));
    await expect.poll(() => view.innerText()).toContain("line 899");
    expect(await view.innerText()).not.toContain("line 349");
    await expect.poll(() => view.locator(":scope > div > div").first().textContent()).toBe("2026-12-17 11:00:00.000 [error] a fresh file");
    // The next read names the new file.
    await expect.poll(() => fake.callsOf("read_log").some((args) => args.file === "main-1+")).toBe(true);

    await logButton.click();
    await page.getByRole("menuitemradio", { name: "Window" }).click();
    await expect.poll(() => view.innerText()).toBe("2026-12-17 10:00:00.000 [warning] the window started");
    expect(await axeViolations(page)).toEqual([]);

    fake.on("open_logs_folder", () => {
      throw "No file manager is installed";
    });
    await page.getByRole("button", { name: "Open logs folder" }).click();
    await expect.poll(() => page.getByRole("region", { name: "Panel" }).getByRole("alert").innerText()).toBe("No file manager is installed");
    await context.close();
  });
});

describe("screen", () => {
  it("captures at open, shows the size it is drawn at, retries every second while Live fails, and shows the off text when turned off", async () => {
    const { page, fake, context } = await open(true);
    let captures = 0;
    fake.on("computer_screenshot", () => {
      captures += 1;
      return { dataUrl: screenSvg("screen"), width: 1280, height: 800, screenWidth: 1280, screenHeight: 800 };
    });
    await page.keyboard.press("Control+j");
    await page.getByRole("tab", { name: "Screen" }).click();
    const image = page.getByRole("img", { name: "The screen as the agent sees it" });
    await expect.poll(() => image.isVisible()).toBe(true);
    const status = page.getByTestId("screen-status");
    await expect.poll(() => status.innerText()).toMatch(/^1280×800 · shown at \d+%$/);
    const shown = await image.evaluate((element) => element.getBoundingClientRect().width);
    expect(await status.innerText()).toBe(`1280×800 · shown at ${Math.round((shown / 1280) * 100)}%`);
    expect(captures).toBe(1);
    await shoot(page, "screen");

    fake.on("computer_screenshot", () => {
      captures += 1;
      throw `The screen cannot be captured (attempt ${captures})`;
    });
    const before = captures;
    const started = Date.now();
    await page.getByRole("button", { name: "Live" }).click();
    await expect.poll(() => captures - before, { timeout: 15_000 }).toBeGreaterThanOrEqual(3);
    // A second apart: three attempts take at least two seconds.
    expect(Date.now() - started).toBeGreaterThanOrEqual(2_000);
    await expect.poll(() => status.innerText()).toBe(`The screen cannot be captured (attempt ${captures})`);
    expect(await page.getByRole("button", { name: "Live" }).getAttribute("aria-pressed")).toBe("true");
    await page.getByRole("button", { name: "Live" }).click();
    expect(await axeViolations(page)).toEqual([]);

    // Turning computer use off hides the tab; the open view shows why it is empty.
    await page.keyboard.press("Control+,");
    await page.getByRole("button", { name: "Permissions" }).click();
    await page.getByRole("switch", { name: "Computer use" }).click();
    await expect.poll(() => fake.callsOf("save_settings").length).toBeGreaterThan(0);
    await page.keyboard.press("Escape");
    await expect.poll(() => page.getByRole("tab", { name: "Screen" }).count()).toBe(0);
    await expect.poll(() => page.getByRole("region", { name: "Panel" }).innerText()).toContain(
      "Computer use is off. Turn it on under Settings → Permissions.",
    );
    await context.close();
  }, 60_000);
});
