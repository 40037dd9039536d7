import { act, renderHook } from "@testing-library/react";
import { beforeEach, expect, it, vi } from "vitest";
import { fakeShell } from "../test/fakeShell";
import { message, thread } from "../test/records";
import { ThreadStore, type NewThreadOptions } from "../threads/store";
import { DraftStore } from "./drafts";
import { useSending, type SendingInput } from "./sending";

const shell = fakeShell();
const options: NewThreadOptions = { agent: "claude", model: null, accessMode: "supervised", effort: null, compactWindow: null };
const noStorage = { getItem: () => null, setItem: () => {} };

/** A promise the test resolves or rejects itself, for answers that arrive late. */
function later<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((done, fail) => ((resolve = done), (reject = fail)));
  return { promise, resolve, reject };
}

function setUp(fields: Partial<SendingInput> = {}) {
  const store = new ThreadStore(null);
  const drafts = new DraftStore(noStorage);
  const setError = vi.fn();
  const onSent = vi.fn();
  const input: SendingInput = { chatKey: "t1", threadId: "t1", store, drafts, projectId: null, projectPath: null, newThreadOptions: options, setError, onSent, ...fields };
  const hook = renderHook((props: SendingInput) => useSending(props), { initialProps: input });
  return { ...hook, store, drafts, setError, onSent, input };
}

beforeEach(() => shell.reset());

it("sends the draft to its chat through the store and takes out only what was sent", async () => {
  const answer = later<unknown>();
  shell.handle(({ cmd }) => (cmd === "send_message" ? answer.promise : null));
  const { result, drafts, onSent } = setUp();
  drafts.change("t1", () => ({ text: "  fix the build ", attachments: [] }));

  let sent!: Promise<void>;
  act(() => void (sent = result.current.sendDraft(false)));
  expect(result.current).toMatchObject({ sending: true, toShownChat: true });
  // Typed while the send was in flight: it stays.
  drafts.change("t1", (draft) => ({ ...draft, text: `${draft.text}\nand the tests` }));
  await act(async () => {
    answer.resolve(message("m1", { role: "user", text: "fix the build" }));
    await sent;
  });

  expect(shell.callsOf("send_message")).toEqual([{ threadId: "t1", text: "fix the build", attachments: [], queue: false }]);
  expect(drafts.get("t1").text).toBe("and the tests");
  expect(result.current).toMatchObject({ sending: false, toShownChat: false });
  expect(onSent).toHaveBeenCalledTimes(1);
});

it("keeps a refused draft and shows why in the chat it was sent from, even after the person moved on", async () => {
  const answer = later<unknown>();
  shell.handle(({ cmd }) => (cmd === "send_message" ? answer.promise : null));
  const { result, drafts, setError, onSent, rerender, input } = setUp();
  drafts.change("t1", () => ({ text: "deploy", attachments: [] }));
  let sent!: Promise<void>;
  act(() => void (sent = result.current.sendDraft(true)));
  rerender({ ...input, chatKey: "t2", threadId: "t2" });
  await act(async () => {
    answer.reject("The agent is not connected");
    await sent;
  });
  expect(drafts.get("t1").text).toBe("deploy");
  expect(setError).toHaveBeenLastCalledWith("t1", "The agent is not connected");
  expect(onSent).not.toHaveBeenCalled();
});

it("moves the draft of a new chat to the thread it created when the message is refused", async () => {
  shell.handle(({ cmd, args }) => {
    if (cmd === "create_thread") return thread(String((args.request as { id: string }).id));
    if (cmd === "send_message") throw "The agent is not connected";
    return null;
  });
  const { result, drafts, setError } = setUp({ chatKey: "new", threadId: null, projectId: "p1" });
  drafts.change("new", () => ({ text: "start here", attachments: [] }));
  await act(() => result.current.sendDraft(false));

  const created = shell.callsOf("create_thread")[0].request as { id: string };
  expect(created).toMatchObject({ projectId: "p1", agent: "claude" });
  const id = created.id;
  expect(drafts.get("new").text).toBe("");
  expect(drafts.get(id).text).toBe("start here");
  expect(setError).toHaveBeenLastCalledWith(id, "The agent is not connected");
});

it("stops the shown chat's turn through the store and shows a refusal", async () => {
  shell.handle(({ cmd }) => {
    if (cmd === "cancel_turn") throw "No turn is running";
    return null;
  });
  const { result, setError } = setUp();
  await act(async () => result.current.stop());
  expect(shell.callsOf("cancel_turn")).toEqual([{ threadId: "t1" }]);
  expect(setError).toHaveBeenLastCalledWith("t1", "No turn is running");
});
