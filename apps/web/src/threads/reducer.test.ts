import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import type { AgentEvent, Approval, BackgroundTask, Message, Part, TaskStatus, Thread, ToolCall } from "../ipc/types";
import { message, thread } from "../test/records";
import { applyAgentEvent, insertMessage, isWorking, type HeldMessage } from "./reducer";

const NOW = 5000;
const tool = (id: string, fields: Partial<ToolCall> = {}): ToolCall => ({ id, name: "Bash", summary: "ls", status: "running", subagent: null, parent: null, startedAt: null, endedAt: null, ...fields });
const task = (status: TaskStatus): BackgroundTask => ({
  toolId: "x",
  taskId: "1",
  runId: "r",
  kind: "shell",
  description: "",
  status,
  startedAt: 1,
  summary: null,
  output: null,
});
const approval = (id: string, fields: Partial<Approval> = {}): Approval => ({
  id,
  title: "Run ls",
  detail: "",
  status: "pending",
  questions: [],
  answers: {},
  suggestions: [],
  auto: false,
  ...fields,
});

/** Applies events in order to a thread holding one message, and returns that message. */
function after(held: Partial<Message>, ...events: AgentEvent[]): HeldMessage {
  let current = thread("t", { messages: [message("m", held)] });
  for (const event of events) current = applyAgentEvent(current, event, NOW);
  return current.messages[0];
}

const openThinking: Part = { type: "thinking", text: "hmm", startedAt: 1, endedAt: null };

describe("message events", () => {
  it.each<[string, Partial<Message>, AgentEvent[], Partial<HeldMessage>]>([
    [
      "a text delta after thinking closes it and starts a text part; a second one extends it",
      { parts: [openThinking] },
      [
        { type: "textDelta", messageId: "m", text: "Hel" },
        { type: "textDelta", messageId: "m", text: "lo" },
      ],
      { text: "Hello", parts: [{ ...openThinking, endedAt: NOW }, { type: "text", text: "Hello" }] },
    ],
    [
      "thinking after a closed block starts a new one at now",
      { parts: [{ ...openThinking, endedAt: 2 }] },
      [{ type: "thinking", messageId: "m", text: "more" }],
      { parts: [{ ...openThinking, endedAt: 2 }, { type: "thinking", text: "more", startedAt: NOW, endedAt: null }] },
    ],
    [
      "thinking extends an open block and ignores its times",
      { parts: [openThinking] },
      [{ type: "thinking", messageId: "m", text: "!", startedAt: 9, endedAt: 10 }],
      { parts: [{ ...openThinking, text: "hmm!" }] },
    ],
    [
      "compacting twice leaves one part; compacted gives it the summary",
      { parts: [{ type: "text", text: "a" }] },
      [
        { type: "compacting", messageId: "m" },
        { type: "compacting", messageId: "m" },
        { type: "compacted", messageId: "m", summary: "short" },
      ],
      { compacting: false, parts: [{ type: "text", text: "a" }, { type: "compaction", summary: "short" }] },
    ],
    [
      "a finished tool without output has no output and is done",
      { tools: [tool("x", { output: "old" })] },
      [{ type: "toolFinished", messageId: "m", toolId: "x", isError: false }],
      { tools: [tool("x", { status: "done", endedAt: NOW })] },
    ],
    [
      "a tool told twice is held once, with one part",
      {},
      [
        { type: "toolStarted", messageId: "m", tool: tool("x") },
        { type: "toolStarted", messageId: "m", tool: tool("x", { summary: "ls -la" }) },
      ],
      { tools: [tool("x", { summary: "ls -la" })], parts: [{ type: "tool", id: "x" }] },
    ],
    [
      "an approval told twice is held once, with one part",
      { approvals: [approval("a")], parts: [{ type: "approval", id: "a" }] },
      [{ type: "approvalRequested", messageId: "m", approval: approval("a", { title: "Run ls -la" }) }],
      { approvals: [approval("a", { title: "Run ls -la" })], parts: [{ type: "approval", id: "a" }] },
    ],
    [
      "output flowing again ends the waiting states",
      { checkingGoal: true, compacting: true, retry: { reason: "busy", attempt: 1, maxAttempts: 3 } } as Partial<Message>,
      [{ type: "toolStarted", messageId: "m", tool: tool("y") }],
      { checkingGoal: false, compacting: false, retry: null },
    ],
    [
      "a queued steer is no steer any more; unqueued keeps steer as it was",
      { steer: true },
      [{ type: "messageQueued", messageId: "m", queued: true }],
      { queued: true, steer: false },
    ],
    ["unqueuing a steer keeps it a steer", { steer: true, queued: true }, [{ type: "messageQueued", messageId: "m", queued: false }], { queued: false, steer: true }],
    [
      "a cancelled turn ends running tools, steps and pending approvals",
      {
        parts: [openThinking],
        tools: [tool("x"), tool("y", { status: "done" })],
        plan: [{ text: "a", status: "running" }, { text: "b", status: "done" }],
        approvals: [approval("a", { secret: { placeholder: "KEY", status: "pending" } }), approval("b", { status: "allowed" })],
      },
      [{ type: "turnCompleted", messageId: "m", status: "cancelled", error: null }],
      {
        status: "cancelled",
        finishedAt: NOW,
        error: null,
        parts: [{ ...openThinking, endedAt: NOW }],
        tools: [tool("x", { status: "error", endedAt: NOW }), tool("y", { status: "done" })],
        plan: [{ text: "a", status: "pending" }, { text: "b", status: "done" }],
        approvals: [approval("a", { status: "denied", secret: { placeholder: "KEY", status: "cancelled" } }), approval("b", { status: "allowed" })],
      },
    ],
    [
      "a resolved approval takes the answers and rule told",
      { approvals: [approval("a")] },
      [{ type: "approvalResolved", messageId: "m", approvalId: "a", allowed: true, answers: { q: ["yes"] }, auto: true }],
      { approvals: [approval("a", { status: "allowed", answers: { q: ["yes"] }, auto: true })] },
    ],
    [
      "a saved secret allows its request",
      { approvals: [approval("a", { secret: { placeholder: "K", status: "pending" } })] },
      [{ type: "secretResolved", messageId: "m", approvalId: "a", status: "saved" }],
      { approvals: [approval("a", { status: "allowed", secret: { placeholder: "K", status: "saved" } })] },
    ],
    [
      "a background task is replaced by its tool id",
      { background: [task("running")] },
      [
        {
          type: "backgroundTaskEnded",
          messageId: "m",
          task: task("done"),
        },
      ],
      { background: [task("done")] },
    ],
  ])("%s", (_, held, events, expected) => {
    expect(after(held, ...events)).toMatchObject(expected);
  });

  it("keeps a thread whose message is unknown as the same object, but still takes thread-level events", () => {
    const held = thread("t", { messages: [message("m")] });
    for (const event of [
      { type: "textDelta", messageId: "other", text: "x" },
      { type: "turnCompleted", messageId: "other", status: "complete" },
      { type: "messageRemoved", messageId: "other" },
    ] as AgentEvent[]) {
      expect(applyAgentEvent(held, event, NOW)).toBe(held);
    }
    expect(applyAgentEvent(held, { type: "titleUpdated", title: "Fix CI" }, NOW).title).toBe("Fix CI");
    const untouched = applyAgentEvent(held, { type: "modelChanged", model: null }, NOW);
    expect(untouched).toBe(held);
  });

  it("changes only the message an event names", () => {
    const first = message("a");
    const held = thread("t", { messages: [first, message("b")] });
    const next = applyAgentEvent(held, { type: "textDelta", messageId: "b", text: "x" }, NOW);
    expect(next.messages[0]).toBe(first);
    expect(held.messages[1].text).toBe("");
  });

  it("a goal update clears every goal check", () => {
    const held = thread("t", { messages: [message("a", { checkingGoal: true } as Partial<Message>), message("b")] });
    const next = applyAgentEvent(held, { type: "goalUpdated", goal: null }, NOW);
    expect(next.goal).toBeNull();
    expect((next.messages[0] as HeldMessage).checkingGoal).toBe(false);
    expect(next.messages[1]).toBe(held.messages[1]);
  });
});

describe("the event sequences the engine's stream::apply reads too", () => {
  // tests/fixtures/agent_events.json: threads and events as the engine writes them, and the thread
  // both sides must reach.
  const fixture = JSON.parse(readFileSync(resolve(__dirname, "../../../../tests/fixtures/agent_events.json"), "utf8")) as {
    now: number;
    cases: { name: string; thread: Thread; events: AgentEvent[]; expected: Thread }[];
  };
  /** The thread without the message flags that only the interface keeps. */
  const asWritten = (held: Thread): Thread => ({
    ...held,
    messages: held.messages.map((message) => {
      const { checkingGoal: _g, compacting: _c, retry: _r, ...rest } = message as HeldMessage;
      return rest;
    }),
  });

  it.each(fixture.cases.map((c) => [c.name, c] as const))("%s", (_, c) => {
    let current = c.thread;
    for (const event of c.events) current = applyAgentEvent(current, event, fixture.now);
    expect(asWritten(current)).toEqual(c.expected);
  });
});

describe("insertMessage", () => {
  const at = (id: string, createdAt: number) => message(id, { createdAt });
  it.each([
    ["a reply stamped like its prompt goes below it", [at("q", 10)], at("r", 10), ["q", "r"]],
    ["an earlier message goes before later ones", [at("a", 10), at("c", 30)], at("b", 20), ["a", "b", "c"]],
    ["a message told again replaces its copy", [at("a", 10), at("b", 20)], at("a", 30), ["b", "a"]],
    ["the first of all goes first", [at("a", 10)], at("z", 5), ["z", "a"]],
  ])("%s", (_, list, added, order) => {
    expect(insertMessage(list, added).map((held) => held.id)).toEqual(order);
  });
});

describe("isWorking", () => {
  it.each([
    ["no thread", null, false],
    ["a finished reply", thread("t", { messages: [message("m", { status: "complete" })] }), false],
    ["a streaming reply", thread("t", { messages: [message("m")] }), true],
    [
      "a finished reply whose background task waits",
      thread("t", {
        messages: [
          message("m", {
            status: "complete",
            background: [task("waiting")],
          }),
        ],
      }),
      true,
    ],
  ])("%s", (_, held, working) => {
    expect(isWorking(held)).toBe(working);
  });
});
