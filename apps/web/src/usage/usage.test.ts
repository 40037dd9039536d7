import { describe, expect, it } from "vitest";
import type { AgentStatus, ProviderUsage } from "../ipc/types";
import { MINUTE, emptyText, resetText, retryText, ringTone, shownAgents, statusLine, tabTitle, type UsageEntry } from "./usage";

const now = 1_800_000_000_000;
const usage = (over: Partial<ProviderUsage> = {}): ProviderUsage => ({
  kind: "claude",
  plan: null,
  windows: [],
  error: null,
  updatedAt: null,
  retryAt: null,
  ...over,
});

describe("time texts", () => {
  it.each([
    [(2 * 1440 + 3 * 60 + 10) * MINUTE, "in 2d 3h"],
    [(5 * 60 + 7) * MINUTE, "in 5h 7m"],
    [12 * MINUTE, "in 12m"],
    [30_000, "in 1m"],
    [-20_000, "in 0m"],
    [-5 * 60 * MINUTE, "in 0m"],
  ])("a reset %d ms away reads %s", (ahead, text) => expect(resetText(now + ahead, now)).toBe(text));

  it.each([
    [65 * MINUTE, "1h 5m"],
    [42 * MINUTE, "42m"],
    [41 * MINUTE + 1, "42m"],
    [1, "1m"],
    [60 * MINUTE, "1h 0m"],
  ])("a rate limit %d ms away reads %s", (ahead, text) => expect(retryText(now + ahead, now)).toBe(text));
});

describe("ring", () => {
  it.each([
    [95, "danger"],
    [90, "danger"],
    [140, "danger"],
    [89.9, "warning"],
    [70, "warning"],
    [69, "accent"],
    [0, "accent"],
    [-5, "accent"],
  ] as const)("%d %% is %s", (percent, tone) => expect(ringTone(percent)).toBe(tone));

  it("tooltip joins the label, the highest share and a rate limit", () => {
    const windows = [
      { label: "Weekly", usedPercent: 12.4, resetsAt: null },
      { label: "Session (5h)", usedPercent: 61.6, resetsAt: null },
    ];
    expect(tabTitle("Codex", usage({ windows }), now)).toBe("Codex · 62% used");
    expect(tabTitle("Codex", usage({ retryAt: now + 1 }), now)).toBe("Codex · Rate limited");
    expect(tabTitle("Codex", usage({ retryAt: now }), now)).toBe("Codex");
  });
});

describe("agents and lines", () => {
  const ready: AgentStatus = { kind: "claude", installed: true, signedIn: true, version: "1.0", detail: "" };
  it("drops only agents detected as not installed", () => {
    const entries = {
      claude: { status: { ...ready, installed: false }, usage: null, fetchError: null },
      codex: { status: null, usage: null, fetchError: null },
    };
    expect(shownAgents(["claude", "codex", "antigravity"], entries)).toEqual(["codex", "antigravity"]);
  });

  it.each([
    [["claude"], false, "Unable to get usage stats"],
    [["api"], true, "Unable to get usage stats"],
    [["api"], false, "No agents connected"],
    [[], true, "No agents connected"],
  ] as const)("with %j connected and a usable model service %s the popover says %s", (connected, usable, text) =>
    expect(emptyText(connected, usable)).toBe(text),
  );

  it.each([
    ["before the first fetch", undefined, "Loading…"],
    ["not signed in", { status: { ...ready, signedIn: false }, usage: null, fetchError: null }, "Sign-in required · v1.0"],
    ["a failed call", { status: ready, usage: null, fetchError: "broken pipe" }, "broken pipe"],
    ["the usage's error", { status: ready, usage: usage({ error: "Codex home not found" }), fetchError: null }, "Codex home not found"],
    ["no windows", { status: ready, usage: usage(), fetchError: null }, "No limits reported"],
    ["a rate limit", { status: ready, usage: usage({ error: "wait", retryAt: now }), fetchError: null }, null],
    ["windows", { status: ready, usage: usage({ windows: [{ label: "Weekly", usedPercent: 1, resetsAt: null }] }), fetchError: null }, null],
  ] as [string, UsageEntry | undefined, string | null][])("status line %s", (_, entry, text) => expect(statusLine(entry)).toBe(text));
});
