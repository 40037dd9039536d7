import { act, renderHook, waitFor } from "@testing-library/react";
import { beforeEach, expect, it } from "vitest";
import { fakeShell } from "../test/fakeShell";
import { commands } from "./commands";
import { loadModelList, useModelLists } from "./models";
import { modelListCache } from "./state";
import type { ModelOption, ProviderView } from "./types";

const shell = fakeShell();

const option = (id: string): ModelOption => ({ id, label: id, defaultModel: null, isLegacy: false, efforts: null, contextWindow: null });

/** "list_models" answers that the test releases one by one, in any order. */
let pending: { kind: string; release(list: ModelOption[]): void }[] = [];

beforeEach(() => {
  shell.reset();
  pending = [];
  for (const map of Object.values(modelListCache)) map.clear();
  shell.handle(({ cmd, args }) => {
    if (cmd === "list_api_providers") return [];
    if (cmd === "save_api_provider") return { ...(args.provider as ProviderView), id: "acme", hasKey: false };
    return new Promise((resolve) => pending.push({ kind: args.kind as string, release: resolve }));
  });
});

async function release(index: number, list: ModelOption[]) {
  await waitFor(() => expect(pending.length).toBeGreaterThan(index));
  await act(async () => pending[index].release(list));
}

it("loads each kind once, shares calls in flight and keeps the result", async () => {
  const first = loadModelList("codex");
  expect(loadModelList("codex")).toBe(first);
  await release(0, [option("gpt-5")]);
  await expect(first).resolves.toEqual([option("gpt-5")]);
  expect(modelListCache.lists.get("codex")).toEqual([option("gpt-5")]);
  expect(modelListCache.inFlight.size).toBe(0);
});

it("fills a component from the cache and loads what the cache lacks", async () => {
  modelListCache.lists.set("claude", [option("opus")]);
  const { result } = renderHook(() => useModelLists(["claude", "codex"]));
  expect(result.current.claude).toEqual([option("opus")]);
  await release(0, [option("gpt-5")]);
  await waitFor(() => expect(result.current.codex).toEqual([option("gpt-5")]));
  expect(shell.callsOf("list_models")).toEqual([{ kind: "codex" }]);
});

it("reloads on window focus", async () => {
  modelListCache.lists.set("codex", [option("old")]);
  const { result } = renderHook(() => useModelLists(["codex"]));
  act(() => {
    window.dispatchEvent(new Event("focus"));
  });
  await release(0, [option("new")]);
  await waitFor(() => expect(result.current.codex).toEqual([option("new")]));
});

it("re-reads the api models after a provider change, and an older answer does not put back the old list", async () => {
  const { result, unmount } = renderHook(() => useModelLists(["api"]));
  // The first load is still out when the person saves a provider.
  await waitFor(() => expect(pending).toHaveLength(1));
  await act(() => commands.saveApiProvider({ name: "Acme" } as ProviderView, { action: "keep" }));
  await release(1, [option("acme/new")]);
  await waitFor(() => expect(result.current.api).toEqual([option("acme/new")]));
  await release(0, [option("stale")]);
  await new Promise((resolve) => setTimeout(resolve, 10));
  expect(result.current.api).toEqual([option("acme/new")]);
  expect(modelListCache.lists.get("api")).toEqual([option("acme/new")]);

  // After unmount, neither focus nor provider changes reach it.
  unmount();
  const calls = shell.callsOf("list_models").length;
  window.dispatchEvent(new Event("focus"));
  await commands.saveApiProvider({ name: "Acme" } as ProviderView, { action: "keep" });
  expect(shell.callsOf("list_models")).toHaveLength(calls);
});
