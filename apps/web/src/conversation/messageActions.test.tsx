import { act, renderHook } from "@testing-library/react";
import { beforeEach, expect, it, vi } from "vitest";
import type { Attachment, Thread } from "../ipc/types";
import { fakeShell } from "../test/fakeShell";
import { message, settle, thread } from "../test/records";
import { ThreadStore } from "../threads/store";
import { DraftStore } from "./drafts";
import { restoreQuestion, useCheckpoints, useMessageActions, type CheckpointsInput, type MessageActionsInput } from "./messageActions";

const shell = fakeShell();
beforeEach(() => shell.reset());

const picture: Attachment = { kind: "image", path: "/shots/login.png", name: "login.png" };
const notes: Attachment = { kind: "file", path: "/home/ann/app/notes.md", name: "notes.md" };
const first = message("u1", { role: "user", status: "complete", text: "fix the login race in @notes.md", attachments: [picture, notes] });

/** The shell answers each command from `answers`; a function may throw the engine's sentence. */
function answer(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  shell.handle(({ cmd, args }) => {
    const reply = answers[cmd];
    if (!reply) return null;
    return reply(args);
  });
}

function actionsFor(fields: Partial<MessageActionsInput> = {}, held = thread("t1", { projectId: "p1", messages: [first, message("r1", { status: "complete" })] })) {
  const drafts = new DraftStore({ getItem: () => null, setItem: () => {} });
  const errors: (string | null)[] = [];
  const attempt = (action: () => Promise<unknown>) => {
    errors.push(null);
    action().catch((failure: unknown) => errors.push(String(failure)));
  };
  const dispatch = vi.fn(async () => ({ sent: true, target: "t1" }));
  const input: MessageActionsInput = { thread: held, working: false, projectPath: "/home/ann/app", store: new ThreadStore(null), drafts, dispatch, attempt, ...fields };
  const hook = renderHook((props: MessageActionsInput) => useMessageActions(props), { initialProps: input });
  return { ...hook, drafts, errors, dispatch, input };
}

it("asks before restoring, then puts the message into an empty draft without the attachments its text mentions", async () => {
  answer({ "plugin:dialog|message": () => true, restore_checkpoint: () => thread("t1", { projectId: "p1" }) });
  const { result, drafts } = actionsFor();
  await act(async () => {
    result.current.onRestore!(first);
    await settle();
  });
  const [question] = shell.callsOf("plugin:dialog|message");
  expect(question).toMatchObject({ message: restoreQuestion, title: "Restore checkpoint", kind: "warning", buttons: "okCancel" });
  expect(shell.callsOf("restore_checkpoint")).toEqual([{ threadId: "t1", messageId: "u1" }]);
  expect(drafts.get("t1")).toEqual({ text: "fix the login race in @notes.md", attachments: [picture] });
});

it.each<[string, { text: string; attachments: Attachment[] }]>([
  ["typed text", { text: "  half a thought", attachments: [] }],
  ["an attachment alone", { text: " ", attachments: [notes] }],
])("restores the files but leaves a draft holding %s alone", async (_, draft) => {
  answer({ "plugin:dialog|message": () => true, restore_checkpoint: () => thread("t1") });
  const { result, drafts } = actionsFor();
  drafts.change("t1", () => draft);
  await act(async () => {
    result.current.onRestore!(first);
    await settle();
  });
  expect(shell.callsOf("restore_checkpoint")).toHaveLength(1);
  expect(drafts.get("t1")).toEqual(draft);
});

it("restores nothing on Cancel, and leaves the draft empty and the error shown when the engine refuses", async () => {
  let ok = false;
  answer({
    "plugin:dialog|message": () => ok,
    restore_checkpoint: () => {
      throw "The checkpoint of this message is gone";
    },
  });
  const { result, drafts, errors } = actionsFor();
  await act(async () => {
    result.current.onRestore!(first);
    await settle();
  });
  expect(shell.callsOf("restore_checkpoint")).toEqual([]);
  ok = true;
  await act(async () => {
    result.current.onRestore!(first);
    await settle();
  });
  expect(errors.at(-1)).toContain("The checkpoint of this message is gone");
  expect(drafts.get("t1").text).toBe("");
});

it("forks at a reply, retries a message as it was sent, and sends nothing again while the chat works", async () => {
  answer({ fork_thread: () => thread("t2") });
  const { result, rerender, dispatch, input } = actionsFor();
  const reply = input.thread!.messages[1];
  await act(async () => {
    result.current.onFork!(reply);
    result.current.onRetry!(first);
    await settle();
  });
  expect(shell.callsOf("fork_thread")).toEqual([{ threadId: "t1", messageId: "r1" }]);
  expect(dispatch).toHaveBeenCalledWith(first.text, first.attachments, false, false, null);
  // The actions keep their identity while the chat works, so the rows are not drawn again for them.
  const held = result.current;
  rerender({ ...input, working: true, dispatch: vi.fn(async () => ({ sent: true, target: "t1" })) });
  expect(result.current).toBe(held);
  act(() => result.current.onRetry!(first));
  expect(dispatch).toHaveBeenCalledTimes(1);
});

it.each<[string, Thread | null]>([
  ["a chat not created yet", null],
  ["a subagent's read-only thread", thread("t3", { parent: { threadId: "t1", toolId: "task1" } })],
])("offers no message actions in %s", (_, held) => {
  const { result } = actionsFor({ thread: held }, held as Thread);
  expect(result.current).toEqual({});
});

function checkpointsFor(input: CheckpointsInput) {
  return renderHook((props: CheckpointsInput) => useCheckpoints(props), { initialProps: input });
}

it("asks for the checkpoints when the thread, the project or the working state changes, and keeps the set when a query fails", async () => {
  let answers: (string[] | string)[] = [["u1"], ["u1", "u2"], "Chat not found", ["x1"]];
  answer({
    checkpoints: () => {
      const next = answers[0];
      answers = answers.slice(1);
      if (typeof next === "string") throw next;
      return next;
    },
  });
  const input: CheckpointsInput = { threadId: "t1", projectId: "p1", working: true, store: new ThreadStore(null) };
  const { result, rerender } = checkpointsFor(input);
  await act(() => settle());
  expect([...result.current]).toEqual(["u1"]);
  rerender({ ...input, working: false });
  await act(() => settle());
  expect([...result.current]).toEqual(["u1", "u2"]);
  rerender({ ...input, working: true });
  await act(() => settle());
  expect([...result.current]).toEqual(["u1", "u2"]);
  // Another thread shows none of the first one's checkpoints.
  rerender({ ...input, threadId: "t2" });
  await act(() => settle());
  expect([...result.current]).toEqual(["x1"]);
  expect(shell.callsOf("checkpoints").map((args) => args.threadId)).toEqual(["t1", "t1", "t1", "t2"]);
});

it("has no checkpoints without a project, and drops an answer overtaken by the next question", async () => {
  const pending: ((ids: string[]) => void)[] = [];
  answer({ checkpoints: () => new Promise<string[]>((resolve) => pending.push(resolve)) });
  const input: CheckpointsInput = { threadId: "t1", projectId: null, working: false, store: new ThreadStore(null) };
  const { result, rerender } = checkpointsFor(input);
  await act(() => settle());
  expect(shell.callsOf("checkpoints")).toEqual([]);
  rerender({ ...input, projectId: "p1" });
  rerender({ ...input, projectId: "p1", working: true });
  await act(() => settle());
  expect(pending).toHaveLength(2);
  await act(async () => {
    pending[1](["new"]);
    await settle();
    pending[0](["old"]);
    await settle();
  });
  expect([...result.current]).toEqual(["new"]);
});
