import { beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell } from "../test/fakeShell";
import * as groups from "./commands";
import { commands } from "./commands";
import { nativeCommands } from "./nativeCommands";
import { API_PROVIDERS_CHANGED } from "./events";
import { agentStatusCache, apiProviderRegistry, providerName, providerOfModel } from "./state";
import type { AgentStatus, ProviderView } from "./types";

const shell = fakeShell();

beforeEach(() => {
  shell.reset();
  agentStatusCache.statuses.clear();
  agentStatusCache.inFlight.clear();
  agentStatusCache.queued.clear();
  apiProviderRegistry.clear();
});

/** Every command the native router knows, as the router's own table lists them. */
const nativeCommandNames = Object.keys(nativeCommands);

const status = (kind: AgentStatus["kind"], version: string): AgentStatus => ({
  kind,
  installed: true,
  version,
  signedIn: true,
  detail: "",
});

const provider = (id: string, name: string): ProviderView => ({
  id,
  name,
  preset: "custom",
  baseUrl: "http://127.0.0.1:1234/v1",
  enabled: true,
  models: [],
  headers: [],
  keyEnv: null,
  keyStore: null,
  logo: null,
  systemPrompt: "",
  hasKey: false,
});

/** A call that stays open until the test settles it. */
function gate<T>() {
  let settle!: { resolve(value: T): void; reject(error: unknown): void };
  const promise = new Promise<T>((resolve, reject) => (settle = { resolve, reject }));
  return { promise, ...settle };
}

describe("the wrappers", () => {
  it("cover every native command, with method names unique across the groups", async () => {
    const { commands: merged, ...rest } = groups;
    const methods = Object.values(rest)
      .filter((group) => typeof group === "object")
      .flatMap((group) => Object.keys(group));
    expect(new Set(methods).size).toBe(methods.length);
    expect(Object.keys(merged)).toHaveLength(methods.length);

    const answers: Record<string, unknown> = {
      list_api_providers: [],
      save_api_provider: provider("p", "P"),
      list_threads: [],
      get_thread: { id: "x", messages: [] },
    };
    shell.handle(({ cmd }) => answers[cmd] ?? null);
    for (const method of Object.values(merged)) {
      await (method as (...args: unknown[]) => Promise<unknown>)("x", "y", "z", 1, 2, () => {});
    }
    expect(new Set(shell.calls.map(({ cmd }) => cmd))).toEqual(new Set(nativeCommandNames));
  });

  it("send the argument keys the native side reads", async () => {
    await commands.saveMcpServer("files", { command: "npx" });
    await commands.createThread("t1", null, "codex", null, "supervised", null, null, false);
    await commands.respondApproval("t1", "a1", true, undefined, undefined);
    await commands.getUsage("claude");
    expect(shell.calls.map(({ args }) => args)).toEqual([
      { name: "files", previous: null, server: { command: "npx" } },
      {
        request: {
          id: "t1",
          projectId: null,
          agent: "codex",
          model: null,
          accessMode: "supervised",
          effort: null,
          compactWindow: null,
          planMode: false,
        },
      },
      { threadId: "t1", approvalId: "a1", allow: true },
      { kind: "claude", refresh: false },
    ]);
  });
});

describe("detectAgent", () => {
  it("shares a call in flight, answers from the cache, and asks again on refresh", async () => {
    let version = 0;
    shell.handle(() => status("codex", `1.${++version}`));
    const [first, second] = await Promise.all([commands.detectAgent("codex"), commands.detectAgent("codex")]);
    expect(first).toBe(second);
    expect(shell.callsOf("detect_agent")).toHaveLength(1);
    await expect(commands.detectAgent("codex")).resolves.toBe(first);
    expect(shell.callsOf("detect_agent")).toHaveLength(1);
    await expect(commands.detectAgent("codex", true)).resolves.toMatchObject({ version: "1.2" });
    expect(shell.callsOf("detect_agent")).toEqual([{ kind: "codex" }, { kind: "codex" }]);
  });

  it("a refresh asked while a detection runs waits for it and then starts its own, shared by later refreshes", async () => {
    const answers = [gate<AgentStatus>(), gate<AgentStatus>()];
    shell.handle(() => answers[shell.callsOf("detect_agent").length - 1].promise);
    const before = commands.detectAgent("claude");
    const after = commands.detectAgent("claude", true);
    const alsoAfter = commands.detectAgent("claude", true);
    const plain = commands.detectAgent("claude");
    await Promise.resolve();
    expect(shell.callsOf("detect_agent")).toHaveLength(1);
    // The running detection may have begun before an install: its answer is not the refresh's.
    answers[0].resolve(status("claude", "1.0"));
    await expect(before).resolves.toMatchObject({ version: "1.0" });
    await expect(plain).resolves.toMatchObject({ version: "1.0" });
    await vi.waitFor(() => expect(shell.callsOf("detect_agent")).toHaveLength(2));
    answers[1].resolve(status("claude", "2.0"));
    await expect(after).resolves.toMatchObject({ version: "2.0" });
    await expect(alsoAfter).resolves.toMatchObject({ version: "2.0" });
    expect(shell.callsOf("detect_agent")).toHaveLength(2);
    expect(agentStatusCache.statuses.get("claude")?.version).toBe("2.0");
  });

  it("a refresh queued behind a failing detection still runs", async () => {
    const first = gate<AgentStatus>();
    shell.handle(() => (shell.callsOf("detect_agent").length === 1 ? first.promise : status("codex", "3.1")));
    const failing = commands.detectAgent("codex");
    const refreshed = commands.detectAgent("codex", true);
    first.reject("Could not run codex");
    await expect(failing).rejects.toBe("Could not run codex");
    await expect(refreshed).resolves.toMatchObject({ version: "3.1" });
    expect(agentStatusCache.queued.size).toBe(0);
    expect(agentStatusCache.inFlight.size).toBe(0);
  });

  it("keeps the earlier status when a detection fails, and retries on the next call", async () => {
    shell.handle(() => status("claude", "2.0"));
    const known = await commands.detectAgent("claude");
    shell.handle(() => {
      throw "Could not run claude";
    });
    await expect(commands.detectAgent("claude", true)).rejects.toBe("Could not run claude");
    expect(agentStatusCache.inFlight.size).toBe(0);
    expect(agentStatusCache.statuses.get("claude")).toBe(known);
    await expect(commands.detectAgent("claude", true)).rejects.toBe("Could not run claude");
    expect(shell.callsOf("detect_agent")).toHaveLength(3);
  });
});

describe("API providers", () => {
  it("a saved provider joins the registry, drops only the api detection and notifies the page", async () => {
    shell.handle(({ cmd, args }) => (cmd === "detect_agent" ? status(args.kind as "api", "1") : provider("local", "Local")));
    await commands.detectAgent("api");
    await commands.detectAgent("codex");
    let notices = 0;
    const count = () => notices++;
    window.addEventListener(API_PROVIDERS_CHANGED, count);
    try {
      const view = await commands.saveApiProvider(provider("", "Local"), { action: "keep" });
      expect(view.id).toBe("local");
      expect(notices).toBe(1);
      expect([...agentStatusCache.statuses.keys()]).toEqual(["codex"]);
      expect(providerName("local/qwen3")).toBe("Local");
      await commands.detectAgent("api");
      await commands.removeApiProvider("local");
      expect(notices).toBe(2);
    } finally {
      window.removeEventListener(API_PROVIDERS_CHANGED, count);
    }
    expect(shell.callsOf("detect_agent")).toEqual([{ kind: "api" }, { kind: "codex" }, { kind: "api" }]);
  });

  it("lists the providers before the api models, and goes on when that list fails", async () => {
    const providers = gate<ProviderView[]>();
    shell.handle(({ cmd }) => (cmd === "list_api_providers" ? providers.promise : [{ id: "acme/m1", label: "m1", isLegacy: false }]));
    const models = commands.listModels("api");
    await Promise.resolve();
    expect(shell.calls.map(({ cmd }) => cmd)).toEqual(["list_api_providers"]);
    providers.resolve([provider("acme", "Acme")]);
    await models;
    expect(providerOfModel("acme/m1")).toEqual({ preset: "custom", name: "Acme", logo: null });
    expect(providerOfModel("")).toBeUndefined();
    expect(providerOfModel("unknown/m")).toBeUndefined();

    shell.handle(({ cmd }) => {
      if (cmd === "list_api_providers") throw "Could not read providers.json";
      return [];
    });
    await expect(commands.listModels("api")).resolves.toEqual([]);
  });
});
