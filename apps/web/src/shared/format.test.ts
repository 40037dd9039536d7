import { describe, expect, it } from "vitest";
import type { AgentStatus } from "../ipc/types";
import {
  age,
  agentStatusText,
  baseName,
  byteSize,
  capitalize,
  clockDuration,
  errorText,
  parentPath,
  shortDuration,
  shortHome,
  timeOfDay,
  tokenCount,
} from "./format";
import { defaultAgent, importOrder } from "./labels";
import { terminalDefaultsFor } from "./settings";

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;

describe("byteSize", () => {
  it.each([
    [0, "0 B"],
    [999, "999 B"],
    [1000, "1.0 kB"],
    [1536, "1.5 kB"],
    [99_949, "99.9 kB"],
    [99_960, "100 kB"],
    [123_456, "123 kB"],
    [999_499, "999 kB"],
    [999_999, "1.0 MB"],
    [5_000_000_000, "5.0 GB"],
    [1_234_000_000_000, "1,234 GB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(byteSize(bytes)).toBe(text);
  });
});

describe("tokenCount", () => {
  it.each([
    [0, "0"],
    [999, "999"],
    [1000, "1k"],
    [1500, "1.5k"],
    [12_000, "12k"],
    [99_999, "100k"],
    [100_000, "100k"],
    [128_000, "128k"],
    [999_499, "999k"],
    [999_500, "1m"],
    [1_000_000, "1m"],
    [1_500_000, "1.5m"],
  ])("%d tokens read %s", (tokens, text) => {
    expect(tokenCount(tokens)).toBe(text);
  });
});

describe("age", () => {
  const now = Date.UTC(2026, 11, 13, 12, 0, 0);
  it.each([
    [59 * SECOND, "now"],
    [-5 * MINUTE, "now"],
    [MINUTE, "1m"],
    [59 * MINUTE + 59 * SECOND, "59m"],
    [90 * MINUTE, "1h"],
    [23 * HOUR + 59 * MINUTE, "23h"],
    [25 * HOUR, "1d"],
    [49 * HOUR, "2d"],
  ])("%d ms ago reads %s", (ago, text) => {
    expect(age(now - ago, now)).toBe(text);
  });
});

describe("durations", () => {
  it.each([
    [0, "0s", "0s"],
    [42 * SECOND + 900, "42s", "42s"],
    [65 * SECOND, "1m", "1m 05s"],
    [59 * MINUTE + 59 * SECOND, "59m", "59m 59s"],
    [61 * MINUTE, "1h", "1h 01m"],
    [90 * MINUTE, "1.5h", "1h 30m"],
    [2 * HOUR, "2h", "2h 00m"],
    [9 * HOUR + 58 * MINUTE, "10h", "9h 58m"],
    [10 * HOUR, "10h", "10h 00m"],
    [12 * HOUR + 40 * MINUTE, "12h", "12h 40m"],
  ])("%d ms: short %s, clock %s", (ms, short, clock) => {
    expect(shortDuration(ms)).toBe(short);
    expect(clockDuration(ms)).toBe(clock);
  });
});

describe("timeOfDay", () => {
  it.each([
    [new Date(2026, 0, 1, 0, 5), "12:05 AM"],
    [new Date(2026, 0, 1, 9, 30), "9:30 AM"],
    [new Date(2026, 0, 1, 12, 0), "12:00 PM"],
    [new Date(2026, 0, 1, 23, 59), "11:59 PM"],
  ])("%s reads %s", (date, text) => {
    expect(timeOfDay(date.getTime())).toBe(text);
  });
});

describe("paths", () => {
  it.each([
    ["/home/ann/src/app", "~/src/app"],
    ["/home/ann", "~"],
    ["/Users/ann/Projects", "~/Projects"],
    ["C:\\Users\\ann\\code", "~\\code"],
    ["/home", "/home"],
    ["/homework/ann/x", "/homework/ann/x"],
    ["/srv/home/ann", "/srv/home/ann"],
  ])("shortHome(%s) is %s", (path, short) => {
    expect(shortHome(path)).toBe(short);
  });

  it.each([
    ["/a/b/c.txt", "c.txt", "/a/b"],
    ["C:\\a\\b.txt", "b.txt", ""],
    ["file.txt", "file.txt", ""],
    ["/a/b/", "", "/a/b"],
  ])("%s: base %s, parent %s", (path, base, parent) => {
    expect(baseName(path)).toBe(base);
    expect(parentPath(path)).toBe(parent);
  });
});

it("capitalizes and words errors", () => {
  expect(capitalize("échec")).toBe("Échec");
  expect(capitalize("")).toBe("");
  expect(errorText(new Error("Chat not found"))).toBe("Chat not found");
  expect(errorText("Message not found")).toBe("Message not found");
  expect(errorText({ toString: () => "odd" })).toBe("odd");
});

describe("agentStatusText", () => {
  const status = (fields: Partial<AgentStatus>): AgentStatus => ({
    kind: "claude",
    installed: true,
    version: null,
    signedIn: true,
    detail: "",
    ...fields,
  });
  it.each([
    ["not known yet", undefined, "Checking…"],
    ["detection failed", null, "Unavailable"],
    ["not installed", status({ installed: false }), "Not installed"],
    ["not installed, with detail", status({ installed: false, detail: "No file at /opt/claude" }), "No file at /opt/claude"],
    ["ready", status({}), "Ready"],
    ["ready, with version", status({ version: "2.1.4" }), "Ready · v2.1.4"],
    ["signed out", status({ signedIn: false, version: "0.9" }), "Sign-in required · v0.9"],
  ])("%s", (_, value, text) => {
    expect(agentStatusText(value)).toBe(text);
  });
});

it("orders import sources and picks the default agent", () => {
  expect(importOrder(["codex", "api", "opencode", "claude"])).toEqual(["codex", "claude", "t3", "opencode"]);
  expect(importOrder([])).toEqual(["t3", "opencode"]);
  expect(defaultAgent({ agents: [] })).toBe("claude");
  expect(defaultAgent({ agents: ["codex", "claude"] })).toBe("codex");
});

it.each([
  ["Linux x86_64", 14, 1.1, "default"],
  ["MacIntel", 12, 1, "selectWord"],
  ["iPad", 12, 1, "selectWord"],
  ["Win32", 14, 1, "copyPaste"],
])("terminal defaults on %s", (platform, fontSize, lineHeight, rightClickBehavior) => {
  expect(terminalDefaultsFor(platform)).toMatchObject({ fontSize, lineHeight, rightClickBehavior, scrollback: 1000 });
});
