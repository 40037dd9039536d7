import { act, renderHook } from "@testing-library/react";
import { beforeEach, expect, it, vi } from "vitest";
import type { Draft } from "../composer/state";
import { defaultSettings } from "../shared/settings";
import { fakeShell } from "../test/fakeShell";
import { message, settle, thread } from "../test/records";
import { ThreadStore } from "../threads/store";
import { DraftStore } from "./drafts";
import { useSubmit, type SubmitInput } from "./submit";

const shell = fakeShell();

function setUp(text: string, fields: Partial<SubmitInput> = {}) {
  const drafts = new DraftStore({ getItem: () => null, setItem: () => {} });
  drafts.change("t1", () => ({ text, attachments: [] }));
  const shown: Draft = drafts.get("t1");
  const spies = {
    sendDraft: vi.fn(async () => {}),
    dispatch: vi.fn(async () => ({ sent: true, target: "t1" })),
    stop: vi.fn(),
    answer: vi.fn(),
    implement: vi.fn(async () => {}),
    saveEdit: vi.fn(),
    openModelPicker: vi.fn(),
    onNewChat: vi.fn(),
    setError: vi.fn(),
    updateSettings: vi.fn(async () => {}),
  };
  const input: SubmitInput = {
    thread: thread("t1", { projectId: "p1" }),
    chatKey: "t1",
    projectId: "p1",
    projectPath: null,
    store: new ThreadStore(null),
    drafts,
    settings: defaultSettings,
    shown,
    editing: false,
    missingFolder: null,
    working: false,
    lastSettled: undefined,
    plan: null,
    typingAnswer: false,
    attempt: (action) => void action(),
    ...spies,
    ...fields,
  };
  const hook = renderHook((props: SubmitInput) => useSubmit(props), { initialProps: input });
  return { ...hook, drafts, ...spies };
}

beforeEach(() => shell.reset());

it("carries out the interface's own commands here and sends none of them", async () => {
  type Spies = ReturnType<typeof setUp>;
  const cases: [string, (spies: Spies) => unknown][] = [
    ["/plan", () => expect(shell.callsOf("set_thread_plan_mode")).toEqual([{ id: "t1", on: true }])],
    ["/new", ({ onNewChat }) => expect(onNewChat).toHaveBeenCalledWith("p1")],
    ["/model", ({ openModelPicker }) => expect(openModelPicker).toHaveBeenCalled()],
  ];
  for (const [text, check] of cases) {
    shell.reset();
    const spies = setUp(text);
    await act(async () => {
      spies.result.current.submit(false);
      await settle();
    });
    check(spies);
    expect([text, spies.drafts.get("t1").text, spies.sendDraft.mock.calls.length, spies.dispatch.mock.calls.length]).toEqual([text, "", 0, 0]);
  }
});

it("sends the draft, or stops a working goal, or answers the question being typed, as the chat stands", () => {
  const plain = setUp("fix it");
  act(() => plain.result.current.submit(true));
  expect(plain.sendDraft).toHaveBeenCalledWith(true);

  const goal = setUp("/goal stop", { working: true, thread: thread("t1", { goal: { objective: "Ship", status: "active", startedAt: 1, checks: null, tokensUsed: null, tokenBudget: null, timeUsedSeconds: null } }) });
  act(() => goal.result.current.submit(false));
  expect([goal.stop.mock.calls.length, goal.sendDraft.mock.calls.length, goal.drafts.get("t1").text]).toEqual([1, 0, ""]);

  const answering = setUp("Postgres", { typingAnswer: true });
  act(() => answering.result.current.submit(false));
  expect(answering.answer).toHaveBeenCalledWith("Postgres");
  expect(answering.sendDraft).not.toHaveBeenCalled();

  const missing = setUp("fix it", { missingFolder: "/gone" });
  act(() => missing.result.current.submit(false));
  expect(missing.sendDraft).not.toHaveBeenCalled();
});

it("asks before resuming a long-idle chat with a large context, and compacts first when told", () => {
  const hourAgo = Date.now() - 2 * 3_600_000;
  const reply = message("r1", { status: "complete", finishedAt: hourAgo, usage: { context: 500_000, input: 0, output: 0, cacheRead: 0, cacheWrite: 0 } });
  const chat = thread("t1", { messages: [reply] });
  const settings = { ...defaultSettings, tokens: { ...defaultSettings.tokens, askBeforeResume: true, warnAbove: 100_000 } };
  const { result, sendDraft, dispatch } = setUp("go on", { thread: chat, lastSettled: reply, settings });
  act(() => result.current.submit(false));
  expect(sendDraft).not.toHaveBeenCalled();
  expect(result.current.idle?.context).toBe(500_000);
  act(() => result.current.idle?.answer(true));
  expect(dispatch).toHaveBeenCalledWith("/compact", [], false, false, null);
  expect(result.current.idle).toBeNull();
});
