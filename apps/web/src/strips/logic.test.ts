import { describe, expect, it } from "vitest";
import { newApproval } from "../../e2e/fake/engine";
import type { Approval, Goal, PermissionSettings } from "../ipc/types";
import {
  addRules,
  answerQuestion,
  choiceKey,
  currentQuestion,
  goalStateLabel,
  goalStats,
  primaryWay,
  rememberedWay,
  rulesFor,
  currentStep,
  suggestionLine,
  taskElapsed,
  taskKindLabel,
  wayLabel,
} from "./logic";

const goal = (fields: Partial<Goal>): Goal => ({ objective: "ship it", status: "active", startedAt: 0, checks: null, tokensUsed: null, tokenBudget: null, timeUsedSeconds: null, ...fields });
const approval = (fields: Partial<Approval>): Approval => newApproval("a1", fields);

describe("goal strip", () => {
  it.each<[Partial<Goal>, number, string | null]>([
    [{ tokensUsed: 12345, tokenBudget: 100000, checks: 2 }, 75, "12k / 100k tokens · 1m 15s · 2 checks"],
    [{ tokensUsed: 999 }, 59, "999 tokens"],
    [{ tokensUsed: 1_250_000, checks: 1 }, 3 * 3600 + 125, "1.3m tokens · 3h 2m · 1 check"],
    [{ tokensUsed: 2_000_000 }, 0, "2m tokens"],
    [{}, 30, null],
  ])("%j after %d s reads %j", (fields, seconds, line) => {
    expect(goalStats(goal(fields), seconds)).toBe(line);
  });
  it("names the state by status, working and clearing", () => {
    expect(goalStateLabel(goal({}), false)).toBe("Goal set");
    expect(goalStateLabel(goal({}), true)).toBe("Pursuing goal");
    expect(goalStateLabel(goal({ status: "usageLimited" }), false)).toBe("Goal stopped at usage limit");
    expect(goalStateLabel(goal({}), true, true)).toBe("Clearing goal");
  });
});

describe("approval bar", () => {
  const storage = (value: string | null) => ({ getItem: () => value });
  it("offers the remembered way only where there are rules to add", () => {
    const remembered = rememberedWay("command", storage(JSON.stringify({ command: "everywhere" })));
    expect(remembered).toBe("everywhere");
    expect(primaryWay(approval({ kind: "command", suggestions: ["git status"] }), remembered)).toBe("everywhere");
    expect(primaryWay(approval({ kind: "command" }), remembered)).toBe("once");
    expect(rememberedWay("command", storage(JSON.stringify({ command: "sometimes" })))).toBe("once");
    expect(rememberedWay("command", storage("{bad"))).toBe("once");
  });
  it("words the menu's ways and their rules", () => {
    expect(["once", "local", "everywhere"].map((way) => wayLabel(way as never, "app"))).toEqual([
      "Allow once",
      "Always allow in app",
      "Always allow everywhere",
    ]);
    expect(suggestionLine(["*", ".", "git status"])).toBe("Anything, Its own folder, git status");
  });
  it("replaces a rule of the same kind and pattern instead of adding a second", () => {
    let n = 0;
    const rules = rulesFor(approval({ kind: "command", suggestions: ["git status", "git diff"] }), () => `r${++n}`);
    expect(rules.map((r) => [r.id, r.pattern, r.effect])).toEqual([["r1", "git status", "allow"], ["r2", "git diff", "allow"]]);
    expect(rulesFor(approval({ suggestions: ["x"] }), () => "x")).toEqual([]);
    const settings: PermissionSettings = {
      everywhere: { defaults: {}, rules: [{ id: "old", kind: "command", pattern: "git status", effect: "deny" }, { id: "keep", kind: "edit", pattern: "git status", effect: "allow" }] },
      chats: { defaults: {}, rules: [] },
      projects: {},
      seeded: true,
    };
    const next = addRules(settings, { type: "everywhere" }, rules);
    expect(next.everywhere.rules.map((r) => r.id)).toEqual(["keep", "r1", "r2"]);
    expect(addRules(settings, { type: "project", projectId: "p1" }, rules).projects.p1.rules).toHaveLength(2);
  });
});

describe("questions", () => {
  const asking = approval({
    questions: ["q1", "q2", "q3"].map((id) => ({ id, question: `Question ${id}?`, header: "", multiSelect: false, options: [] })),
  });
  it("goes through three questions in three steps and answers once", () => {
    let state = answerQuestion(asking, null, "one");
    expect(state.done).toBeNull();
    expect(currentQuestion(asking, state.progress)?.id).toBe("q2");
    state = answerQuestion(asking, state.progress, "two");
    expect(currentQuestion(asking, state.progress)?.id).toBe("q3");
    state = answerQuestion(asking, state.progress, "three");
    expect(state).toEqual({ progress: null, done: { q1: ["one"], q2: ["two"], q3: ["three"] } });
  });
  it("ignores progress that belongs to another entry", () => {
    expect(currentQuestion(asking, { approvalId: "other", answers: { q1: ["x"] }, typing: false })?.id).toBe("q1");
  });
});

describe("choice card keys", () => {
  it.each<[string, number | null, boolean, ReturnType<typeof choiceKey>]>([
    ["2", null, true, { do: "highlight", row: 1 }],
    ["2", 1, true, { do: "pick", row: 1 }],
    ["2", null, false, { do: "pick", row: 1 }],
    ["4", null, false, { do: "own" }],
    ["5", null, false, null],
    ["ArrowDown", null, false, { do: "highlight", row: 0 }],
    ["ArrowUp", null, false, { do: "highlight", row: 3 }],
    ["ArrowDown", 3, false, { do: "highlight", row: 0 }],
    ["Enter", 3, false, { do: "own" }],
    ["Enter", null, false, null],
    ["Escape", 0, true, { do: "dismiss" }],
  ])("%s with highlight %j, confirm %s", (key, highlight, confirm, action) => {
    expect(choiceKey(key, 3, highlight, confirm)).toEqual(action);
  });
});

describe("background tasks and plan steps", () => {
  it.each([
    [0, "0:00"],
    [75_000, "1:15"],
    [3_600_000 + 61_000, "1:01:01"],
    [-5_000, "0:00"],
  ])("%d ms runs for %s", (ms, text) => {
    expect(taskElapsed(ms)).toBe(text);
  });
  it("names kinds and the current step", () => {
    expect(["local_bash", "mcp_task", "odd"].map(taskKindLabel)).toEqual(["Command", "MCP", "odd"]);
    const steps = [
      { text: "a", status: "done" as const },
      { text: "b", status: "pending" as const },
      { text: "c", status: "pending" as const },
    ];
    expect(currentStep(steps, "c")?.text).toBe("c");
    expect(currentStep(steps, null)?.text).toBe("b");
    expect(currentStep([{ text: "x", status: "running" }], null)?.text).toBe("x");
  });
});
