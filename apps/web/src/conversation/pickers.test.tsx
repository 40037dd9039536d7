import { act, renderHook } from "@testing-library/react";
import { beforeEach, expect, it, vi } from "vitest";
import { modelListCache } from "../ipc/state";
import type { Thread } from "../ipc/types";
import { defaultSettings } from "../shared/settings";
import { rememberCompactWindow, rememberEffort } from "../shared/remembered";
import { fakeShell } from "../test/fakeShell";
import { settle, thread } from "../test/records";
import { ThreadStore, type NewThreadOptions } from "../threads/store";
import { usePickers } from "./pickers";

const shell = fakeShell();
const givenOptions: NewThreadOptions = { agent: "claude", model: null, accessMode: "supervised", effort: "high", compactWindow: null };
const settings = { ...defaultSettings, agents: ["claude" as const, "codex" as const] };

function setUp(chat: Thread | null) {
  const attempt = vi.fn((action: () => Promise<unknown>) => void action());
  const hook = renderHook(() => usePickers({ thread: chat, store: new ThreadStore(null), settings, givenOptions, attempt }));
  return { ...hook, attempt };
}

const threadCommands = () => shell.calls.filter((call) => call.cmd.startsWith("set_thread_")).map((call) => [call.cmd, call.args]);

beforeEach(() => {
  shell.reset();
  shell.handle(({ cmd }) => (cmd === "list_models" ? [] : null));
  for (const map of Object.values(modelListCache)) map.clear();
  localStorage.clear();
});

it("changes only the options of the chat to be created, another agent bringing its remembered effort", async () => {
  rememberEffort("codex", "low");
  rememberCompactWindow("codex", 256000);
  const { result } = setUp(null);
  act(() => result.current.pickModel("codex", "gpt-5"));
  act(() => result.current.pickRole("reviewer"));
  act(() => result.current.pickAccess("auto"));
  expect(result.current.newThreadOptions).toEqual({ agent: "codex", model: "gpt-5", accessMode: "auto", effort: "low", compactWindow: 256000, role: "reviewer" });
  expect([result.current.agent, result.current.model, result.current.role]).toEqual(["codex", "gpt-5", "reviewer"]);

  // The role went with the first message; the rest stays for the next chat.
  act(() => result.current.roleUsed());
  expect(result.current.newThreadOptions).toMatchObject({ agent: "codex", role: undefined });
  await settle();
  expect(threadCommands()).toEqual([]);
});

it("sends a pick in a chat to the engine through the store, with the effort and compaction the new agent brings", async () => {
  rememberEffort("codex", "medium");
  const { result, attempt } = setUp(thread("t1", { effort: "max", compactWindow: null }));
  act(() => result.current.pickModel("codex", "gpt-5"));
  await settle();
  expect(threadCommands()).toEqual([
    ["set_thread_model", { id: "t1", agent: "codex", model: "gpt-5" }],
    ["set_thread_effort", { id: "t1", effort: "medium" }],
  ]);
  expect(attempt).toHaveBeenCalledTimes(1);
  expect(result.current.newThreadOptions).toEqual(givenOptions);
});
