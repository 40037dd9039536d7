import { describe, expect, it } from "vitest";
import type { Agent, AgentKind, PluginHook, Skill } from "../ipc/types";
import { shortHome } from "../shared/format";
import {
  claudeView,
  codexView,
  contextText,
  diagnosticOutput,
  flagsOnText,
  handlerSummary,
  hookTitle,
  noFlagsText,
  nothingShown,
  notRunText,
  shownAgents,
  shownFlags,
  shownSkills,
  skillPlace,
  switchedOff,
} from "./catalog";

describe("hook titles", () => {
  it.each([
    ["preToolUse", "Bash|run_command", "Before shell commands"],
    ["preToolUse", "Bash|Edit", "Before tool calls"],
    ["preToolUse", null, "Before tool calls"],
    ["postToolUse", " bash | shell ", "After shell commands"],
    ["postToolUse", "execute_command|Write", "After tool calls"],
    ["permissionRequest", "Bash", "When a shell command asks permission"],
    ["permissionRequest", "Read", "When a tool asks permission"],
    ["permissionRequest", null, "When a tool asks permission"],
    ["userPromptSubmit", null, "When a prompt is sent"],
    ["sessionStart", null, "When a session starts"],
    ["preCompact", null, "Before compacting"],
    ["postCompact", null, "After compacting"],
    ["subagentStart", null, "When a subagent starts"],
    ["subagentStop", null, "When a subagent stops"],
    ["stop", "Bash", "After each turn"],
    ["interrupt", null, "When a turn is interrupted"],
    ["sessionEnd", null, "When a session ends"],
  ])("%s with matcher %j reads %j", (event, matcher, title) => {
    expect(hookTitle({ event, matcher })).toBe(title);
  });
});

describe("hook handler summaries", () => {
  it.each<[PluginHook["handler"], string | null]>([
    [{ type: "command", command: "echo hi", timeoutSecs: 30 }, null],
    [{ type: "builtin", name: "boundedWaits", description: "Stops waits longer than the limit", timeoutSecs: 5 }, "Stops waits longer than the limit"],
    [{ type: "builtin", name: "other", description: null, timeoutSecs: 5 }, "Unknown built-in: other"],
    [{ type: "mcpTool", server: "github", tool: "create_issue" }, "github → create_issue"],
    [{ type: "prompt" }, "A prompt hook"],
    [{ type: "agent" }, "An agent hook"],
    [{ type: "unsupported", kind: "http" }, "A http hook"],
  ])("%j", (handler, summary) => {
    expect(handlerSummary(handler)).toBe(summary);
  });

  it.each<[AgentKind[], string | null]>([
    [["claude", "codex", "antigravity", "opencode", "api"], null],
    [[], "Not run"],
    [["claude", "codex", "antigravity"], "Not run by OpenCode CLI, API"],
  ])("run by %j: %j", (runBy, text) => {
    expect(notRunText(runBy)).toBe(text);
  });
});

describe("CLI flags", () => {
  const codex = codexView({
    path: "/usr/bin/codex",
    version: "0.50.0",
    features: [
      { name: "unified_exec", stage: "stable", enabled: false },
      { name: "web_search", stage: "stable", enabled: true },
      { name: "rmcp_client", stage: "experimental", enabled: true },
    ],
    models: [{ slug: "gpt-5-codex", displayName: "GPT-5 Codex", contextWindow: 272_000, efforts: ["low", "high"], speedTiers: [], multiAgent: "multi", listed: true }],
  });
  const claude = claudeView({
    path: "/usr/bin/claude",
    version: "2.1.4",
    features: [
      { name: "tengu_a", value: "true", enabled: true },
      { name: "tengu_b", value: "{\"x\":1}", enabled: null },
      { name: "tengu_c", value: "false", enabled: false },
    ],
    models: [{ id: "opus", name: "Opus", contextWindow: null, efforts: [], fastMode: true, legacy: false }],
  });

  it("keeps what each program's pill keeps: Codex's stable flags whether on or off, Claude Code's flags that are on", () => {
    expect(shownFlags(codex.flags, true, "").map((flag) => [flag.name, flag.enabled])).toEqual([
      ["unified_exec", false],
      ["web_search", true],
    ]);
    expect(shownFlags(claude.flags, true, "").map((flag) => flag.name)).toEqual(["tengu_a"]);
    expect(shownFlags(codex.flags, false, "EXPERIMENTAL").map((flag) => flag.name)).toEqual(["rmcp_client"]);
    expect(shownFlags(codex.flags, false, "exec stable").map((flag) => flag.name)).toEqual(["unified_exec"]);
    expect(flagsOnText(codex.flags)).toBe("2 of 3 flags on");
    expect(flagsOnText(claude.flags)).toBe("1 of 3 flags on");
  });

  it("reads models with their tags and context", () => {
    expect(codex.models).toEqual([{ id: "gpt-5-codex", name: "GPT-5 Codex", contextWindow: 272_000, efforts: ["low", "high"], tag: "multi" }]);
    expect(claude.models[0].tag).toBe("fast");
    expect([contextText(272_000), contextText(200_500), contextText(null)]).toEqual(["272k", "201k", null]);
  });

  it("says why no flag shows", () => {
    expect(noFlagsText("claude", 0)).toBe("Claude Code has not cached its feature gates yet. Start it once, then read again.");
    expect(noFlagsText("claude", 3)).toBe("Nothing matches.");
    expect(noFlagsText("codex", 0)).toBe("Nothing matches.");
    expect(diagnosticOutput(" \n")).toBe("Nothing to report.");
    expect(diagnosticOutput("All good\n")).toBe("All good\n");
  });
});

describe("agent and skill lists", () => {
  const agent = (name: string, fields: Partial<Agent> = {}): Agent => ({ name, title: null, description: null, model: null, primary: false, path: `/a/${name}.md`, ...fields });
  const agents = [agent("dev-engineer", { primary: true, title: "DevEngineer" }), agent("doc-scout", { description: "Finds the docs" })];

  it("filters agents by Primary and searches name, title and description", () => {
    expect(shownAgents(agents, true, "").map((a) => a.name)).toEqual(["dev-engineer"]);
    expect(shownAgents(agents, false, "DOCS").map((a) => a.name)).toEqual(["doc-scout"]);
    expect(shownAgents(agents, false, "devengineer").map((a) => a.name)).toEqual(["dev-engineer"]);
    expect(shownAgents(agents, true, "docs")).toEqual([]);
  });

  it("filters skills by on and off and searches name and description", () => {
    const skills: Skill[] = [
      { name: "release-notes", description: "Draft release notes", path: "/s/release-notes/SKILL.md", enabled: true },
      { name: "review-ui", description: null, path: "/s/review-ui/SKILL.md", enabled: false },
    ];
    expect(shownSkills(skills, "off", "").map((s) => s.name)).toEqual(["review-ui"]);
    expect(shownSkills(skills, "on", "draft").map((s) => s.name)).toEqual(["release-notes"]);
    expect(shownSkills(skills, "all", "nothing")).toEqual([]);
  });

  it("writes a switched-off name once however often it is switched", () => {
    let list: string[] = ["other"];
    for (const on of [false, true, false, false]) list = switchedOff(list, "review-ui", on);
    expect(list).toEqual(["other", "review-ui"]);
    expect(switchedOff(["a", "review-ui", "review-ui"], "review-ui", true)).toEqual(["a"]);
  });

  it.each([
    ["/home/ann/.quorbelin/skills/review-ui/SKILL.md", "/home/ann/.quorbelin/skills", "review-ui/SKILL.md"],
    ["/home/ann/.quorbelin/skills/review-ui/SKILL.md", "/home/ann/.quorbelin/skills/", "review-ui/SKILL.md"],
    ["/home/ann/elsewhere/x/SKILL.md", "/home/ann/.quorbelin/skills", "~/elsewhere/x/SKILL.md"],
    ["/home/ann/.quorbelin/skills-old/x/SKILL.md", "/home/ann/.quorbelin/skills", "~/.quorbelin/skills-old/x/SKILL.md"],
  ])("%s under %s is shown as %s", (path, dir, shown) => {
    expect(skillPlace(path, dir, shortHome)).toBe(shown);
  });

  it.each([
    ["  ", "No primary agents", "No agents", "No primary agents"],
    ["", "", "No skills", "No skills"],
    [" scout ", "No primary agents", "No agents", "Nothing matches “scout”"],
  ])("search %j, filter line %j: %j", (search, filtered, none, line) => {
    expect(nothingShown(search, filtered, none)).toBe(line);
  });
});
