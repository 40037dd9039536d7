import { afterEach, describe, expect, it, vi } from "vitest";
import { Channel, confirm, invoke, listen, open, previewUrl, save } from ".";
import { fakeShell } from "../test/fakeShell";
import { pendingCalls } from "./transport";

describe("calls", () => {
  const shell = fakeShell();
  afterEach(() => shell.reset());

  it("sends the name and one argument object, and resolves with the JSON answer", async () => {
    shell.handle(({ cmd, args }) => ({ cmd, args }));
    await expect(invoke("read_file", { projectId: "p", path: "a.txt" })).resolves.toEqual({
      cmd: "read_file",
      args: { projectId: "p", path: "a.txt" },
    });
    // No arguments travel as an empty object; an answer of nothing is null.
    shell.handle(() => undefined);
    await expect(invoke("list_threads")).resolves.toBeNull();
    expect(shell.calls.at(-1)).toEqual({ cmd: "list_threads", args: {} });
  });

  it("rejects with the native error value unchanged", async () => {
    shell.handle(() => {
      throw "Path is outside the project";
    });
    await expect(invoke("read_file", {})).rejects.toBe("Path is outside the project");
    shell.handle(() => {
      throw { code: 7 };
    });
    await expect(invoke("read_file", {})).rejects.toEqual({ code: 7 });
  });

  it("matches answers to calls that finish out of order", async () => {
    const gates: Record<string, () => void> = {};
    shell.handle(({ args }) => new Promise((resolve) => (gates[args.name as string] = () => resolve(args.name))));
    const first = invoke("slow", { name: "first" });
    const second = invoke("slow", { name: "second" });
    await vi.waitFor(() => expect(Object.keys(gates)).toHaveLength(2));
    gates.second();
    await expect(second).resolves.toBe("second");
    gates.first();
    await expect(first).resolves.toBe("first");
    expect(pendingCalls()).toBe(0);
  });

  it("carries a channel as its number and rejects arguments that cannot be JSON", async () => {
    const channel = new Channel();
    await invoke("watch_skills", { onChange: channel });
    expect(shell.callsOf("watch_skills")[0]).toEqual({ onChange: `__CHANNEL__:${channel.id}` });
    await expect(invoke("x", { big: 1n })).rejects.toMatch(/BigInt/);
  });

  it("turns a relay failure into a rejection", async () => {
    const handler = window.webkit!.messageHandlers.quorbelin!;
    const post = handler.postMessage;
    try {
      handler.postMessage = () => Promise.reject(new Error("handler gone"));
      await expect(invoke("get_settings")).rejects.toBe("handler gone");
      handler.postMessage = () => Promise.resolve(42);
      await expect(invoke("get_settings")).rejects.toBe("The window shell gave no answer");
    } finally {
      handler.postMessage = post;
    }
  });

  it("sends the dialog calls in their documented shapes", async () => {
    const answers: Record<string, unknown> = {
      "plugin:dialog|open": ["/a.png", "/b.png"],
      "plugin:dialog|save": "/out.md",
      "plugin:dialog|message": true,
    };
    shell.handle(({ cmd }) => answers[cmd]);
    await expect(open({ multiple: true, filters: [{ name: "Pictures", extensions: ["png"] }] })).resolves.toEqual(["/a.png", "/b.png"]);
    await expect(open({ directory: true })).resolves.toBe("/a.png");
    await expect(save({ defaultPath: "plan.md" })).resolves.toBe("/out.md");
    await expect(confirm("Remove it?", { title: "Remove", kind: "warning" })).resolves.toBe(true);
    expect(shell.calls.map(({ args }) => args)).toEqual([
      { directory: false, multiple: true, filters: [{ name: "Pictures", extensions: ["png"] }] },
      { directory: true, multiple: false, filters: [] },
      { defaultPath: "plan.md", filters: [] },
      { message: "Remove it?", title: "Remove", kind: "warning", buttons: "okCancel" },
    ]);
    answers["plugin:dialog|open"] = null;
    await expect(open()).resolves.toBeNull();
  });
});

describe("window events", () => {
  const shell = fakeShell();

  it("hands each listener the payload until it stops listening", async () => {
    const seen: unknown[] = [];
    const stop = await listen("update-status", (payload) => seen.push(payload));
    const failing = await listen("update-status", () => {
      throw new Error("broken listener");
    });
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.emit("update-status", { state: { status: "idle" } });
    shell.emit("agent-event", { threadId: "t" });
    stop();
    failing();
    shell.emit("update-status", { state: { status: "checking" } });
    expect(seen).toEqual([{ state: { status: "idle" } }]);
    expect(quiet).toHaveBeenCalledOnce();
  });
});

describe("channels", () => {
  const shell = fakeShell();

  it.each([
    ["in order", [0, 1, 2, 3]],
    ["second before first", [1, 0, 2, 3]],
    ["reversed", [3, 2, 1, 0]],
    ["a repeat is dropped", [0, 1, 1, 2, 0, 3]],
  ])("delivers messages in the order sent: %s", (_, arrival) => {
    const got: number[] = [];
    const channel = new Channel<number>((message) => got.push(message));
    for (const seq of arrival) shell.send(channel.id, seq, seq);
    expect(got).toEqual([0, 1, 2, 3]);
  });

  it("holds back messages after a gap, and stops after close", () => {
    const got: string[] = [];
    const channel = new Channel<string>((message) => got.push(message));
    shell.send(channel.id, 2, "c");
    shell.send(channel.id, 1, "b");
    expect(got).toEqual([]);
    shell.send(channel.id, 0, "a");
    expect(got).toEqual(["a", "b", "c"]);
    channel.close();
    shell.send(channel.id, 3, "d");
    shell.send(999_999, 0, "nobody's");
    expect(got).toEqual(["a", "b", "c"]);
  });

  it("keeps delivering after a handler throws", () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    const got: number[] = [];
    const channel = new Channel<number>((message) => {
      if (message === 0) throw new Error("bad frame");
      got.push(message);
    });
    shell.send(channel.id, 1, 1);
    shell.send(channel.id, 0, 0);
    expect(got).toEqual([1]);
    expect(quiet).toHaveBeenCalledOnce();
  });
});

describe("preview URLs", () => {
  it.each([
    ["/home/ann/pic.png", "quorbelin-preview://localhost/home/ann/pic.png"],
    ["/home/ann/My Pictures/#1 (draft)?.png", "quorbelin-preview://localhost/home/ann/My%20Pictures/%231%20(draft)%3F.png"],
    ["/tmp/naïve%20.png", "quorbelin-preview://localhost/tmp/na%C3%AFve%2520.png"],
  ])("%s", (path, url) => {
    expect(previewUrl(path)).toBe(url);
  });

  it("uses the base the native side set", () => {
    window.__quorbelin!.previewBase = "http://127.0.0.1:9/__preview/";
    try {
      expect(previewUrl("/a b.png")).toBe("http://127.0.0.1:9/__preview/a%20b.png");
    } finally {
      delete window.__quorbelin!.previewBase;
    }
  });
});
