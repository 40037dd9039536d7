import { act, renderHook } from "@testing-library/react";
import { beforeEach, expect, it, vi } from "vitest";
import type { Message } from "../ipc/types";
import { fakeShell } from "../test/fakeShell";
import { message, settle, thread } from "../test/records";
import { ThreadStore } from "../threads/store";
import { DraftStore } from "./drafts";
import { useQueue, type QueueInput } from "./queue";

const shell = fakeShell();

function setUp(queued: Message[]) {
  const drafts = new DraftStore({ getItem: () => null, setItem: () => {} });
  drafts.change("t1", () => ({ text: "my draft", attachments: [] }));
  const attempt = vi.fn((action: () => Promise<unknown>) => void action());
  const input: QueueInput = { thread: thread("t1", { messages: queued }), chatKey: "t1", queued, working: true, store: new ThreadStore(null), drafts, draft: drafts.get("t1"), projectPath: null, attempt };
  const hook = renderHook((props: QueueInput) => useQueue(props), { initialProps: input });
  return { ...hook, drafts, input };
}

beforeEach(() => shell.reset());

it("shows a queued message being edited instead of the draft, and saves the edit through the store", async () => {
  const follow = message("q1", { role: "user", queued: true, text: "then run the tests" });
  const { result, drafts } = setUp([follow]);
  act(() => result.current.editQueued(follow));
  expect(result.current.shown.text).toBe("then run the tests");
  act(() => result.current.setShown((draft) => ({ ...draft, text: "then run all the tests" })));
  expect(drafts.get("t1").text).toBe("my draft");

  await act(async () => {
    result.current.saveEdit("then run all the tests");
    await settle();
  });
  expect(shell.callsOf("edit_queued")).toEqual([{ threadId: "t1", messageId: "q1", text: "then run all the tests", attachments: [] }]);
  expect(result.current.editing).toBeNull();
  expect(result.current.shown.text).toBe("my draft");
});

it("puts the edit into the draft when its message left the queue meanwhile, and ends it when the chat changes", () => {
  const follow = message("q1", { role: "user", queued: true, text: "and deploy" });
  const { result, rerender, drafts, input } = setUp([follow]);
  act(() => result.current.editQueued(follow));
  rerender({ ...input, queued: [] });
  expect(result.current.editing).toBeNull();
  expect(drafts.get("t1").text).toBe("my draft\n\nand deploy");

  const second = message("q2", { role: "user", queued: true, text: "later" });
  rerender({ ...input, queued: [second] });
  act(() => result.current.editQueued(second));
  rerender({ ...input, queued: [second], chatKey: "t2", thread: thread("t2") });
  rerender({ ...input, queued: [second] });
  expect(result.current.editing).toBeNull();
});

it("steers, removes and resumes through the store, steering only while the chat works", async () => {
  const follow = message("q1", { role: "user", queued: true, text: "next" });
  const { result, rerender, input } = setUp([follow]);
  await act(async () => {
    result.current.steer(follow);
    result.current.remove(follow);
    result.current.resume();
    await settle();
  });
  rerender({ ...input, working: false });
  await act(async () => {
    result.current.steer(follow);
    result.current.resume();
    await settle();
  });
  expect(shell.calls.map((call) => [call.cmd, call.args])).toEqual([
    ["steer_queued", { threadId: "t1", messageId: "q1" }],
    ["remove_queued", { threadId: "t1", messageId: "q1" }],
    ["resume_queued", { threadId: "t1" }],
  ]);
});
