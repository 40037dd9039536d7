import { act, renderHook } from "@testing-library/react";
import { beforeEach, expect, it, vi } from "vitest";
import { newApproval } from "../../e2e/fake/engine";
import type { Approval, Settings } from "../ipc/types";
import { defaultSettings } from "../shared/settings";
import { fakeShell } from "../test/fakeShell";
import { message, settle, thread } from "../test/records";
import { ThreadStore } from "../threads/store";
import { useApprovals } from "./approvals";

const shell = fakeShell();

function later() {
  let resolve!: () => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<void>((done, fail) => ((resolve = done), (reject = fail)));
  return { promise, resolve, reject };
}

function setUp(approval: Approval) {
  let settings: Settings = { ...defaultSettings, projects: [{ id: "p1", name: "app", path: "/src/app" }] };
  const updateSettings = vi.fn(async (change: Settings | ((current: Settings) => Settings)) => {
    settings = typeof change === "function" ? change(settings) : change;
  });
  const setError = vi.fn();
  const chat = thread("t1", { projectId: "p1", messages: [message("r1", { approvals: [approval] })] });
  const hook = renderHook(() =>
    useApprovals({ thread: chat, project: null, chatKey: "t1", store: new ThreadStore(null), settings, updateSettings, setError }),
  );
  return { ...hook, updateSettings, setError, settings: () => settings };
}

beforeEach(() => {
  shell.reset();
  localStorage.clear();
});

it("answers an approval once through the store, and saves its rule only after the engine took the answer", async () => {
  const taken = later();
  shell.handle(({ cmd }) => (cmd === "respond_approval" ? taken.promise : null));
  const approval = newApproval("a1", { kind: "command", suggestions: ["git status"] });
  const { result, updateSettings, settings } = setUp(approval);
  expect(result.current.permissions.map((held) => held.id)).toEqual(["a1"]);
  expect(result.current.scopeName).toBe("app");

  act(() => result.current.answerPermission(approval, true, "local"));
  act(() => result.current.answerPermission(approval, true, "local"));
  await settle();
  const calls = shell.callsOf("respond_approval");
  expect(calls).toHaveLength(1);
  expect(calls[0]).toMatchObject({ threadId: "t1", approvalId: "a1", allow: true, rule: { scope: { type: "project", projectId: "p1" } } });
  expect(updateSettings).not.toHaveBeenCalled();

  await act(async () => {
    taken.resolve();
    await settle();
  });
  const rules = settings().permissions.projects.p1?.rules ?? [];
  expect(rules).toEqual([{ id: (calls[0].rule as { ruleId: string }).ruleId, kind: "command", pattern: "git status", effect: "allow" }]);
});

it("shows a refused answer in the chat and lets the person answer again", async () => {
  shell.handle(({ cmd }) => {
    if (cmd === "respond_approval") throw "The turn has ended";
    return null;
  });
  const approval = newApproval("a1");
  const { result, setError, updateSettings } = setUp(approval);
  await act(async () => {
    result.current.answerPermission(approval, false, null);
    await settle();
  });
  expect(setError).toHaveBeenLastCalledWith("t1", "The turn has ended");
  await act(async () => {
    result.current.answerPermission(approval, true, "once");
    await settle();
  });
  expect(shell.callsOf("respond_approval").map((call) => [call.allow, call.rule])).toEqual([
    [false, undefined],
    [true, undefined],
  ]);
  expect(updateSettings).not.toHaveBeenCalled();
});

it("collects a question's answers one by one and sends them together", async () => {
  const option = (label: string) => ({ label, description: "" });
  const approval = newApproval("q1", {
    questions: [
      { id: "db", header: "Database", question: "Which database?", options: [option("SQLite"), option("Postgres")], multiSelect: false },
      { id: "name", header: "Name", question: "What name?", options: [], multiSelect: false },
    ],
  });
  const { result } = setUp(approval);
  expect(result.current.permissions).toEqual([]);
  expect(result.current.question?.id).toBe("db");

  act(() => result.current.answer("SQLite"));
  expect(result.current.question?.id).toBe("name");
  act(() => result.current.answerInComposer());
  expect(result.current.typingAnswer).toBe(true);
  await act(async () => {
    result.current.answer("quorbelin");
    await settle();
  });
  expect(shell.callsOf("respond_approval")).toEqual([{ threadId: "t1", approvalId: "q1", allow: true, answers: { db: ["SQLite"], name: ["quorbelin"] } }]);
});
