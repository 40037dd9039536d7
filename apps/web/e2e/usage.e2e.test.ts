import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import type { AgentKind, AgentStatus, ProviderUsage } from "../src/ipc/types";
import { chatEngine, open, shoot } from "./chat";
import { closeBrowser } from "./harness";

// The Usage popover on the real page, with the fake native layer answering "get_usage" and
// "detect_agent".

const start = Date.parse("2026-12-16T12:00:00Z");
const minute = 60_000;
const ready = (kind: AgentKind): AgentStatus => ({ kind, installed: true, signedIn: true, version: "1.2.0", detail: "" });
const figures = (kind: AgentKind, over: Partial<ProviderUsage> = {}): ProviderUsage => ({
  kind,
  plan: null,
  windows: [],
  error: null,
  updatedAt: start - minute,
  retryAt: null,
  ...over,
});

type Answer = (refresh: boolean) => ProviderUsage;

async function openWith(
  connected: AgentKind[],
  statuses: Partial<Record<AgentKind, AgentStatus>>,
  answers: Partial<Record<AgentKind, Answer>>,
  fakeClock = false,
) {
  const chat = chatEngine();
  chat.engine.state.settings = { ...chat.engine.state.settings, agents: connected };
  chat.engine.state.agents = statuses;
  const refreshes: boolean[] = [];
  const opened = await open((fake) => {
    chat.install(fake);
    fake.on("get_usage", ({ args }) => {
      refreshes.push(Boolean(args.refresh));
      return answers[args.kind as AgentKind]!(Boolean(args.refresh));
    });
    fake.on("list_api_providers", () => []);
  });
  if (fakeClock) await opened.page.clock.install({ time: start });
  return { ...opened, refreshes };
}

const usageButton = (page: Page) => page.getByRole("button", { name: "Usage", exact: true });
const popover = (page: Page) => page.getByRole("dialog", { name: "Usage" });

describe("the Usage popover", () => {
  afterAll(closeBrowser);

  it("shows each agent's rings, windows, plan and reset times", async () => {
    const { page, context } = await openWith(["claude", "codex"], { claude: ready("claude"), codex: ready("codex") }, {
      claude: () =>
        figures("claude", {
          plan: "max 20x",
          windows: [
            { label: "Session (5h)", usedPercent: 95, resetsAt: Date.now() + (5 * 60 + 7) * minute + 10_000 },
            { label: "Weekly", usedPercent: 40, resetsAt: Date.now() + (2 * 1440 + 3 * 60) * minute + 10_000 },
            { label: "Weekly · Opus", usedPercent: 0, resetsAt: null },
          ],
        }),
      codex: () => figures("codex", { windows: [{ label: "Weekly", usedPercent: 72, resetsAt: null }] }),
    });
    await usageButton(page).click();
    await expect.poll(() => popover(page).getByText("Resets in 5h 7m").count()).toBe(1);
    const dialog = popover(page);
    expect(await dialog.getByText("Resets in 2d 3h").count()).toBe(1);
    expect(await dialog.getByText("max 20x").count()).toBe(1);
    expect(await dialog.getByRole("tab", { name: "Claude Code" }).getAttribute("title")).toBe("Claude Code · 95% used");
    expect(await dialog.getByRole("tab", { name: "Codex" }).getAttribute("title")).toBe("Codex · 72% used");
    // The ring of 95 % is drawn in the danger colour; one of 0 % has its track only.
    expect(await dialog.locator(".usage-arc-danger").count()).toBe(2);
    expect(await dialog.locator("li").nth(2).locator(".usage-arc").count()).toBe(0);
    await shoot(page, "popover", "usage");
    await dialog.getByRole("tab", { name: "Codex" }).click();
    expect(await dialog.getByRole("tabpanel", { name: "Codex" }).getAttribute("aria-hidden")).toBe("false");
    expect(await dialog.locator(".usage-arc-warning").count()).toBeGreaterThan(0);
    await context.close();
  });

  it("leaves out agents that are not installed and says why when none is left", async () => {
    const notInstalled = (kind: AgentKind): AgentStatus => ({ ...ready(kind), installed: false, signedIn: false, detail: "Not installed" });
    const one = await openWith(["claude", "codex"], { claude: ready("claude"), codex: notInstalled("codex") }, { claude: () => figures("claude") });
    await usageButton(one.page).click();
    await expect.poll(() => popover(one.page).getByText("No limits reported").count()).toBe(1);
    expect(await popover(one.page).getByRole("tab").count()).toBe(1);
    await one.context.close();

    const none = await openWith(["codex"], { codex: notInstalled("codex") }, {});
    await usageButton(none.page).click();
    await expect.poll(() => popover(none.page).innerText()).toBe("Unable to get usage stats");
    await shoot(none.page, "unable", "usage");
    await none.context.close();

    const nobody = await openWith([], {}, {});
    await usageButton(nobody.page).click();
    await expect.poll(() => popover(nobody.page).innerText()).toBe("No agents connected");
    await nobody.context.close();
  });

  it("counts a rate limit down and drops its badge when it ends", async () => {
    const { page, context, refreshes } = await openWith(["claude"], { claude: ready("claude") }, {
      claude: () => figures("claude", { error: "Anthropic is rate-limiting usage checks", retryAt: start + 42 * minute }),
    }, true);
    await usageButton(page).click();
    const badge = popover(page).getByText("Rate limited", { exact: false }).first();
    await expect.poll(() => badge.innerText()).toBe("Rate limited · 42m");
    expect(await popover(page).getByRole("button", { name: "Rate limited" }).count()).toBe(1);
    await shoot(page, "rate-limited", "usage");
    // A refresh while limited flashes red.
    await popover(page).getByRole("button", { name: "Rate limited" }).click();
    await expect.poll(() => popover(page).locator(".refresh-denied").count()).toBe(1);
    expect(refreshes).toEqual([false, true]);
    await page.clock.runFor(42 * minute + 1_000);
    await expect.poll(() => popover(page).getByText("Rate limited").count()).toBe(0);
    expect(await popover(page).getByRole("button", { name: "Refresh" }).count()).toBe(1);
    await context.close();
  });

  it("shakes and says Up to date for 1.2 s when a refresh brings nothing new", async () => {
    const { page, context } = await openWith(["codex"], { codex: ready("codex") }, {
      codex: () => figures("codex", { windows: [{ label: "Weekly", usedPercent: 12, resetsAt: null }] }),
    }, true);
    await usageButton(page).click();
    await expect.poll(() => popover(page).getByText("Weekly").count()).toBe(1);
    const refresh = popover(page).getByRole("button", { name: "Refresh" });
    await refresh.click();
    await expect.poll(() => popover(page).locator(".refresh-shake").count()).toBe(1);
    expect(await popover(page).getByText("Up to date").count()).toBe(1);
    await page.clock.runFor(1_100);
    expect(await popover(page).getByText("Up to date").count()).toBe(1);
    await page.clock.runFor(200);
    await expect.poll(() => popover(page).getByText("Up to date").count()).toBe(0);
    await context.close();
  });

  it("closes on Escape and on a press outside it", async () => {
    const { page, context } = await openWith(["codex"], { codex: ready("codex") }, { codex: () => figures("codex") });
    await usageButton(page).click();
    await expect.poll(() => popover(page).count()).toBe(1);
    expect(await usageButton(page).getAttribute("aria-expanded")).toBe("true");
    await page.keyboard.press("Escape");
    await expect.poll(() => popover(page).count()).toBe(0);
    await usageButton(page).click();
    await expect.poll(() => popover(page).count()).toBe(1);
    await page.mouse.click(900, 400);
    await expect.poll(() => popover(page).count()).toBe(0);
    await context.close();
  });
});
