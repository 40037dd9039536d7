import { act, renderHook, waitFor } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import { channelId } from "../../e2e/fake/wire";
import { fakeShell } from "../test/fakeShell";
import { customAgentsStore, useCustomAgents } from "./agents";
import type { AgentsView } from "./types";

const shell = fakeShell();

const view = (...names: string[]): AgentsView => ({
  dir: "/home/ann/.config/quorbelin/agents",
  agents: names.map((name) => ({ name, title: null, description: null, model: null, primary: false, path: `/a/${name}.md` })),
});

// One store per page, so these steps run in order on one store.
it("retries a failed watch on the next subscription, then follows the channel over a stale answer", async () => {
  shell.handle(() => {
    throw "Could not watch the agents folder";
  });
  const stop = customAgentsStore.subscribe(() => {});
  await waitFor(() => expect(customAgentsStore.started).toBe(false));
  stop();

  let answer!: (value: AgentsView) => void;
  shell.handle(() => new Promise((resolve) => (answer = resolve)));
  const { result } = renderHook(() => useCustomAgents());
  renderHook(() => useCustomAgents());
  await waitFor(() => expect(shell.callsOf("watch_agents")).toHaveLength(2));
  const channel = channelId(shell.callsOf("watch_agents")[1].onChange)!;

  // A change streams in before the command's own (older) answer arrives.
  act(() => shell.send(channel, 0, view("reviewer", "tester")));
  expect(result.current).toEqual(view("reviewer", "tester"));
  await act(async () => answer(view("reviewer")));
  expect(result.current).toEqual(view("reviewer", "tester"));

  act(() => shell.send(channel, 1, view("tester")));
  expect(result.current).toEqual(view("tester"));
  expect(shell.callsOf("watch_agents")).toHaveLength(2);
});

it("takes the command's answer when nothing has streamed before it", async () => {
  vi.resetModules();
  const fresh = await import("./agents");
  shell.handle(() => view("planner"));
  const { result } = renderHook(() => fresh.useCustomAgents());
  await waitFor(() => expect(result.current).toEqual(view("planner")));
});
