import { describe, expect, it } from "vitest";
import type { BackgroundTask, Message, Part, TaskStatus, ToolCall } from "../ipc/types";
import { message } from "../test/records";
import { compactionState, contextBefore, displayedMessages, latestExchange, messageKind, replyActions } from "./rows";
import { groupElapsed, groupSummary, subagentDetail, subagentElapsed } from "./subagents";
import { buildEntries, foldSteps, replySummary, visibleEntries } from "./timeline";
import { toolBadges, toolLabel } from "./tools";

const call = (id: string, fields: Partial<ToolCall> = {}): ToolCall => ({ id, name: "Bash", summary: "", status: "done", subagent: null, parent: null, startedAt: null, endedAt: null, ...fields });
const reply = (fields: Partial<Message> = {}) => message("r", { role: "assistant", ...fields });
const tool = (id: string): Part => ({ type: "tool", id });
const text = (value: string): Part => ({ type: "text", text: value });

describe("row kinds", () => {
  it.each([
    ["/goal clear", "absent"],
    ["/GOAL  Stop ", "absent"],
    ["/goal clear now", "user"],
    [" /compact ", "divider"],
    ["/compact please", "user"],
    ["hello", "user"],
  ])("%j from the person is %s", (value, kind) => {
    expect(messageKind(message("u", { role: "user", text: value }))).toBe(kind);
  });

  it("reads every agent message as a reply", () => {
    expect(messageKind(reply({ text: "/compact" }))).toBe("assistant");
  });
});

describe("the compaction divider", () => {
  const divider = message("c", { role: "user", text: "/compact" });
  it.each<[string, Message[], boolean, string]>([
    ["its reply still streams", [divider, reply({ status: "streaming" })], false, "compacting"],
    ["no reply yet while busy", [divider], true, "compacting"],
    ["no reply and idle", [divider], false, "stopped"],
    ["the reply failed", [divider, reply({ status: "error" })], false, "stopped"],
    ["the reply was cancelled", [divider, reply({ status: "cancelled" })], false, "stopped"],
    ["the reply holds the compaction", [divider, reply({ status: "cancelled", parts: [{ type: "compaction", summary: "s" }] })], false, "compacted"],
    ["the reply ended without one", [divider, reply({ status: "complete" })], false, "compacted"],
  ])("when %s shows %s", (_, messages, busy, state) => {
    expect(compactionState(messages, 0, busy)).toBe(state);
  });

  it("still compacts while the reducer marks the reply compacting", () => {
    const compacting = { ...reply({ status: "streaming", parts: [{ type: "compaction" }] }), compacting: true };
    expect(compactionState([divider, compacting], 0, true)).toBe("compacting");
  });

  it("knows the context in force before each message", () => {
    const usage = (context: number) => ({ input: 0, output: 0, cacheRead: 0, cacheWrite: 0, context });
    const list = [message("a"), message("b", { usage: usage(182_000) }), message("c"), message("d", { usage: usage(9_000) }), message("e")];
    expect(contextBefore(list)).toEqual([null, null, 182_000, 182_000, 9_000]);
  });
});

describe("displayedMessages", () => {
  it("leaves queued messages out and shows an unqueued list as it is", () => {
    const plain = [message("a"), message("b")];
    expect(displayedMessages(plain)).toBe(plain);
    expect(displayedMessages([message("a"), message("q", { queued: true }), message("b")]).map((held) => held.id)).toEqual(["a", "b"]);
  });
});

describe("latestExchange", () => {
  it.each<[string, Pick<Message, "id" | "role">[], { sent: string | null; reply: string | null }]>([
    ["an empty chat", [], { sent: null, reply: null }],
    ["a message waiting", [{ id: "u1", role: "user" }], { sent: "u1", reply: null }],
    ["a message and its reply", [{ id: "u1", role: "user" }, { id: "r1", role: "assistant" }], { sent: "u1", reply: "r1" }],
    [
      "two replies after the message",
      [{ id: "u1", role: "user" }, { id: "r1", role: "assistant" }, { id: "r2", role: "assistant" }],
      { sent: "u1", reply: null },
    ],
  ])("of %s", (_, messages, expected) => {
    expect(latestExchange(messages)).toEqual(expected);
  });
});

describe("the reply timeline", () => {
  const tools = [call("a"), call("b"), call("c")];

  it("groups steps, subagents and approvals and hides task bookkeeping and child calls", () => {
    const entries = buildEntries(
      reply({
        tools: [call("a"), call("todo", { name: "TodoWrite" }), call("s1", { name: "Task", subagent: { kind: "x", description: "d", model: "", prompt: "" } }), call("s2", { name: "Task", subagent: { kind: "y", description: "e", model: "", prompt: "" } }), call("child", { parent: "s1" })],
        parts: [
          { type: "thinking", text: "hmm", startedAt: 0, endedAt: 1 },
          tool("a"),
          tool("todo"),
          { type: "thinking", text: "  ", startedAt: 0, endedAt: 1 },
          tool("s1"),
          tool("child"),
          tool("s2"),
          { type: "approval", id: "q1" },
          { type: "approval", id: "q2" },
          text("  Done.  "),
        ],
      }),
    );
    expect(entries.map((entry) => entry.type)).toEqual(["work", "agents", "approvals", "text"]);
    expect(entries[0]).toMatchObject({ steps: [{ type: "thinking" }, { type: "tool" }] });
    expect(entries[1]).toMatchObject({ calls: [{ id: "s1" }, { id: "s2" }] });
    expect(entries[3]).toEqual({ type: "text", text: "Done.", index: 9 });
  });

  it("reads a reply stored without parts as its tools and then its text", () => {
    expect(buildEntries(reply({ tools, text: "answer" })).map((entry) => entry.type)).toEqual(["work", "text"]);
  });

  const steps = (...parts: Part[]) => reply({ tools, parts, status: "complete" });
  it.each<[string, Message, boolean, { folds: boolean; hidden: number; actions: number }]>([
    ["steps then the answer", steps(tool("a"), tool("b"), tool("c"), text("answer")), false, { folds: true, hidden: 1, actions: 3 }],
    ["steps and no text", steps(tool("a"), tool("b")), false, { folds: true, hidden: 1, actions: 2 }],
    ["the text first", steps(text("first"), tool("a")), false, { folds: false, hidden: 0, actions: 0 }],
    ["steps, text, steps", steps(tool("a"), text("t"), tool("b")), false, { folds: true, hidden: 1, actions: 1 }],
    ["a streaming reply", steps(tool("a"), text("answer")), true, { folds: false, hidden: 1, actions: 1 }],
    ["a failed reply", { ...steps(tool("a"), text("answer")), status: "error" }, false, { folds: false, hidden: 1, actions: 1 }],
    ["a cut-off reply", { ...steps(tool("a"), text("answer")), cutOff: true }, false, { folds: true, hidden: 2, actions: 2 }],
  ])("folds %s", (_, value, streaming, expected) => {
    expect(foldSteps(value, buildEntries(value), streaming)).toEqual(expected);
  });

  it("keeps running subagents, questions and compactions visible in a folded reply", () => {
    const value = reply({
      tools: [call("a"), call("s", { status: "running", subagent: { kind: "k", description: "d", model: "", prompt: "" } })],
      parts: [tool("a"), tool("s"), { type: "approval", id: "q" }, { type: "compaction" }, { type: "approval", id: "plain" }, text("answer")],
    });
    const entries = buildEntries(value);
    const fold = foldSteps(value, entries, false);
    const shown = visibleEntries(entries, fold, false, (ids) => ids.includes("q"));
    expect(shown.map((entry) => entry.type)).toEqual(["agents", "approvals", "compaction", "text"]);
    expect(visibleEntries(entries, fold, true, () => false)).toHaveLength(entries.length);
  });

  const finished = (fields: Partial<Message>) => reply({ createdAt: 1_000, finishedAt: 43_000, ...fields });
  it.each<[string, Message, number, boolean, Partial<ReturnType<typeof replySummary>>]>([
    ["42 seconds, three steps", finished({}), 3, false, { label: "Worked for 42s", action: "3 steps" }],
    ["opened", finished({}), 3, true, { label: "Worked for 42s", action: "Hide steps" }],
    ["one step", finished({}), 1, false, { action: "1 step" }],
    ["no steps", finished({}), 0, false, { action: null }],
    ["under a second", finished({ finishedAt: 1_900 }), 1, false, { label: "Worked" }],
    ["stopped", finished({ status: "cancelled" }), 1, false, { label: "You stopped after 42s" }],
    ["stopped at once", finished({ status: "cancelled", finishedAt: null }), 1, false, { label: "You stopped the response" }],
    ["superseded", finished({ cutOff: true }), 2, false, { label: "Superseded attempt", superseded: true }],
  ])("summarises a reply %s", (_, value, actions, open, expected) => {
    expect(replySummary(value, actions, open)).toMatchObject(expected);
  });

  describe("a reply cut short by Quorbelin's end", () => {
    const cut = (fields: Partial<Message>) =>
      finished({ status: "error", error: "Quorbelin stopped unexpectedly before this reply finished.", tools, ...fields });

    it("keeps every text part in view and does not word it as the person's stop", () => {
      const value = cut({ text: "Looking.Found it", parts: [text("Looking."), tool("a"), text("Found it"), tool("b")] });
      const entries = buildEntries(value);
      const fold = foldSteps(value, entries, false);
      const shown = visibleEntries(entries, fold, false, () => false);
      expect(shown.filter((entry) => entry.type === "text").map((entry) => entry.type === "text" && entry.text)).toEqual(["Looking.", "Found it"]);
      expect(replySummary(value, fold.actions, false).label).not.toMatch(/You stopped/);
    });

    it.each<[string, Partial<Message>, boolean, { shown: boolean; copy: boolean }]>([
      ["with text", { text: "half an answer" }, false, { shown: true, copy: true }],
      ["before any text", { text: "" }, false, { shown: true, copy: false }],
      ["that cleared a goal", { text: "" }, true, { shown: false, copy: false }],
    ])("offers its actions %s", (_, fields, clearsGoal, expected) => {
      expect(replyActions(cut(fields), clearsGoal)).toEqual(expected);
    });

    it("keeps the person's own stop without text as it was", () => {
      expect(replyActions(finished({ status: "cancelled", text: "" }), false).shown).toBe(false);
      expect(replyActions(finished({ status: "complete", text: "done" }), false)).toEqual({ shown: true, copy: true });
    });
  });

  it("waits for background work in the right words", () => {
    const task = (kind: string, status: TaskStatus = "running"): BackgroundTask => ({ toolId: "t", taskId: "t", runId: "r", kind, description: "", status, startedAt: 0, summary: null, output: null });
    expect(replySummary(reply({ background: [task("shell"), task("shell", "waiting"), task("shell", "done")] }), 0, false)).toMatchObject({ label: "Waiting for 2 background tasks", waiting: true });
    expect(replySummary(reply({ background: [task("agent")] }), 0, false).label).toBe("Waiting for 1 subagent");
    expect(replySummary(reply({ background: [task("agent"), task("local_agent")] }), 0, false).label).toBe("Waiting for 2 subagents");
  });
});

describe("tool labels and badges", () => {
  const created = "File created successfully at docs/notes.md";
  it.each<[string, Partial<ToolCall>, string]>([
    ["a running command", { summary: "make check -j4", status: "running" }, "Running make"],
    ["a running command by path", { summary: "/usr/bin/make -j4", status: "pending" }, "Running make"],
    ["a finished command", { summary: "make check -j4" }, "make check -j4"],
    ["a failed command", { summary: "make check -j4", status: "error" }, "Failed: make check -j4"],
    ["a failed command without summary", { status: "error" }, "Failed command"],
    ["a created file", { name: "Write", summary: "docs/notes.md", output: created }, "Created docs/notes.md"],
    ["a rewritten file", { name: "Write", summary: "docs/notes.md", output: "ok" }, "Changed docs/notes.md"],
    ["an edit in progress", { name: "Edit", summary: "a.ts", status: "running" }, "Editing a.ts"],
    ["a read", { name: "Read", summary: "README.md" }, "Read README.md"],
    ["a read without path", { name: "Read", status: "running" }, "Read file"],
    ["a search", { name: "Grep", summary: "TODO" }, "Searched TODO"],
    ["a fetch", { name: "WebFetch", summary: "https://x.org", status: "running" }, "Fetching https://x.org"],
    ["a web search without words", { name: "WebSearch" }, "Searched web"],
    ["an MCP tool by name", { name: "mcp__github__create_issue" }, "Used create_issue"],
    ["an MCP tool by summary", { name: "MCP", summary: "github.create_issue" }, "Used create_issue"],
    ["a skill read", { name: "Read", summary: "skills/review/SKILL.md" }, "Used the review skill"],
    ["a skill call", { name: "Skill", summary: "claude:review", status: "running" }, "Loading the review skill"],
    ["another tool", { name: "Notebook", status: "running" }, "Using Notebook"],
    ["a subagent", { name: "Task", subagent: { kind: "explorer", description: "", model: "", prompt: "" } }, "explorer"],
  ])("%s reads right", (_, fields, label) => {
    expect(toolLabel(call("x", fields))).toBe(label);
  });

  it.each<[string, Partial<ToolCall>, ReturnType<typeof toolBadges>]>([
    [
      "test counts skip the suites line",
      { output: "Tests: 2 failed, 40 passed\nTest Suites: 1 failed, 5 passed" },
      { lines: null, tests: { passed: 40, failed: 2 }, exit: null },
    ],
    ["a failed exit", { status: "error", output: "Exit code 127\nnot found" }, { lines: null, tests: null, exit: 127 }],
    ["an exit that did not fail", { output: "Exit code 127" }, { lines: null, tests: null, exit: null }],
    ["a running command", { status: "running", output: "3 passed" }, { lines: null, tests: null, exit: null }],
    ["a created file", { name: "Write", output: "File created successfully at a", lines: { added: 4, removed: 0 } }, { lines: { added: 4, removed: 0 }, tests: null, exit: null }],
    ["a rewritten file", { name: "Write", output: "ok", lines: { added: 4, removed: 2 } }, { lines: null, tests: null, exit: null }],
    ["an edit without change", { name: "Edit", lines: { added: 0, removed: 0 } }, { lines: null, tests: null, exit: null }],
  ])("%s", (_, fields, badges) => {
    expect(toolBadges(call("x", fields))).toEqual(badges);
  });
});

describe("subagents", () => {
  const agent = (id: string, fields: Partial<ToolCall> = {}) =>
    call(id, { name: "Task", subagent: { kind: "explorer", description: "Look around", model: "", prompt: "" }, ...fields });

  it("shows what a running subagent does and how a finished one answered", () => {
    const running = agent("s", { status: "running" });
    const all = [running, call("c1", { parent: "s", summary: "ls" }), call("c2", { parent: "s", summary: "make all", status: "running" })];
    expect(subagentDetail(running, all)).toBe("Running make");
    expect(subagentDetail(agent("s", { output: "\n## Findings\nmore" }), all)).toBe("Findings");
  });

  it("counts elapsed time up while running and from start to end once done", () => {
    expect(subagentElapsed(agent("s", { status: "running", startedAt: 1_000 }), 43_000)).toBe("42s");
    expect(subagentElapsed(agent("s", { startedAt: 1_000, endedAt: 2_000 }), 99_000)).toBe("1s");
    expect(subagentElapsed(agent("s"), 99_000)).toBeNull();
  });

  it("summarises a group", () => {
    const group = [agent("a", { status: "running", startedAt: 10_000 }), agent("b", { status: "pending" }), agent("c", { startedAt: 5_000, endedAt: 6_000 })];
    expect(groupSummary(group)).toEqual({ text: "2 working · 1 done", tone: "accent" });
    expect(groupElapsed(group, 20_000)).toBe("15s");
    expect(groupSummary([agent("a"), agent("b", { status: "error" })])).toEqual({ text: "1 done · 1 failed", tone: "danger" });
    const finished = [agent("a", { startedAt: 1_000, endedAt: 5_000 }), agent("b", { startedAt: 2_000, endedAt: 61_000 })];
    expect(groupElapsed(finished, 99_000)).toBe("1m 00s");
    expect(groupElapsed([...finished, agent("c", { startedAt: 1_000 })], 99_000)).toBeNull();
  });
});
