import { act, renderHook } from "@testing-library/react";
import { beforeEach, expect, it, vi } from "vitest";
import type { Goal, Thread } from "../ipc/types";
import { fakeShell } from "../test/fakeShell";
import { message, settle, thread } from "../test/records";
import { ThreadStore } from "../threads/store";
import { usePlanAndGoal, type PlanAndGoalInput } from "./planAndGoal";

const shell = fakeShell();

function setUp(chat: Thread, fields: Partial<PlanAndGoalInput> = {}) {
  const dispatch = vi.fn(async () => ({ sent: true, target: chat.id }));
  const setError = vi.fn();
  const input: PlanAndGoalInput = { thread: chat, working: false, asking: false, store: new ThreadStore(null), dispatch, setError, ...fields };
  const hook = renderHook((props: PlanAndGoalInput) => usePlanAndGoal(props), { initialProps: input });
  return { ...hook, dispatch, setError, input };
}

const planned = (fields: Partial<Thread> = {}) =>
  thread("t1", {
    planMode: true,
    messages: [message("r1", { status: "complete", parts: [{ type: "plan", text: "# Add a cache\n\n1. Measure\n2. Cache" }] })],
    ...fields,
  });

beforeEach(() => shell.reset());

it("offers a finished plan and builds it in the same chat once, plan mode turned off first", async () => {
  const { result, dispatch } = setUp(planned());
  expect(result.current.plan).toContain("# Add a cache");
  await act(async () => {
    void result.current.implement(false);
    void result.current.implement(false);
    await settle();
  });
  expect(shell.callsOf("set_thread_plan_mode")).toEqual([{ id: "t1", on: false }]);
  expect(dispatch).toHaveBeenCalledTimes(1);
  expect(dispatch).toHaveBeenCalledWith("PLEASE IMPLEMENT THIS PLAN:\n# Add a cache\n\n1. Measure\n2. Cache", [], false, false, null, "t1");
});

it("offers no plan while the chat works or a question waits", () => {
  expect(setUp(planned(), { working: true }).result.current.plan).toBeNull();
  expect(setUp(planned(), { asking: true }).result.current.plan).toBeNull();
  expect(setUp(planned({ planMode: false })).result.current.plan).toBeNull();
});

it("clears a goal through the store, and a refusal stays shown until another goal starts", async () => {
  const goal = (startedAt: number): Goal => ({ objective: "Ship it", status: "active", startedAt, checks: null, tokensUsed: null, tokenBudget: null, timeUsedSeconds: null });
  let refuse: (error: unknown) => void = () => {};
  shell.handle(({ cmd }) => (cmd === "stop_goal" ? new Promise((_, fail) => (refuse = fail)) : null));
  const { result, rerender, input } = setUp(thread("t1", { goal: goal(1) }), { working: true });

  act(() => result.current.clearGoal());
  expect(shell.callsOf("stop_goal")).toEqual([{ threadId: "t1" }]);
  expect(result.current).toMatchObject({ clearing: true, clearError: null });
  await act(async () => {
    refuse("The goal already ended");
    await settle();
  });
  expect(result.current).toMatchObject({ clearing: false, clearError: "The goal already ended" });
  rerender({ ...input, working: false });
  expect(result.current.clearError).toBe("The goal already ended");
  rerender({ ...input, thread: thread("t1", { goal: goal(2) }) });
  expect(result.current.clearError).toBeNull();
});
