import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeShell } from "../test/fakeShell";
import { callCommand, installTimingReport, profileMark, PROFILE_KEY } from "./call";

const shell = fakeShell();

beforeEach(() => {
  shell.reset();
  performance.clearMeasures();
  performance.clearMarks();
  localStorage.clear();
  delete window.quorbelinReport;
});

describe("failure logging", () => {
  beforeEach(() =>
    shell.handle(({ cmd }) => {
      if (cmd !== "log_renderer") throw "Chat not found";
    }),
  );

  it.each([
    ["a command about threads, by its id", "set_thread_model", { id: "t1", agent: "codex", model: null }, "t1"],
    ["any command whose name has thread in it", "get_thread", { id: "t2" }, "t2"],
    ["a folder's id names no thread", "remove_folder", { id: "f1" }, undefined],
    ["threadId wins over id", "open_thread_logs", { threadId: "t3", id: "other" }, "t3"],
    ["a threadId that is no text is ignored", "cancel_turn", { threadId: 5 }, undefined],
    ["arguments that are a list count as empty", "get_thread", ["t4"], undefined],
  ])("%s", async (_, cmd, args, threadId) => {
    await expect(callCommand(cmd, args)).rejects.toBe("Chat not found");
    const logged = { level: "warning", message: `${cmd} failed: Chat not found`, ...(threadId ? { threadId } : {}) };
    expect(shell.callsOf("log_renderer")).toEqual([logged]);
  });

  it("logs an error object's message", async () => {
    shell.handle(({ cmd }) => {
      if (cmd !== "log_renderer") throw new Error("Path is outside the project");
    });
    await expect(callCommand("read_file", { projectId: "p" })).rejects.toBe("Path is outside the project");
    expect(shell.callsOf("log_renderer")[0].message).toBe("read_file failed: Path is outside the project");
  });

  it("never logs a failure of the log itself", async () => {
    shell.handle(() => {
      throw "The log is gone";
    });
    await expect(callCommand("log_renderer", { level: "info", message: "hello" })).rejects.toBe("The log is gone");
    await expect(callCommand("get_settings")).rejects.toBe("The log is gone");
    await new Promise((resolve) => setTimeout(resolve, 10));
    // One log call for the first failure, none for the log's own failures.
    expect(shell.calls.map(({ cmd }) => cmd)).toEqual(["log_renderer", "get_settings", "log_renderer"]);
  });
});

describe("timing", () => {
  afterEach(() => localStorage.clear());

  it.each([
    ["absent", null],
    ["another value", "true"],
    ["zero", "0"],
  ])("records nothing with the switch %s", async (_, value) => {
    if (value !== null) localStorage.setItem(PROFILE_KEY, value);
    shell.handle(() => ({ ok: 1 }));
    await callCommand("get_settings");
    profileMark("boot:threads-set");
    installTimingReport();
    expect(performance.getEntriesByType("measure")).toHaveLength(0);
    expect(performance.getEntriesByType("mark")).toHaveLength(0);
    expect(window.quorbelinReport).toBeUndefined();
  });

  it("measures each successful call with the size of its answer when the switch is 1", async () => {
    localStorage.setItem(PROFILE_KEY, "1");
    const answers: Record<string, unknown> = { get_settings: { theme: "dark" }, cancel_turn: null };
    shell.handle(({ cmd }) => {
      if (cmd === "read_file") throw "gone";
      return answers[cmd];
    });
    await callCommand("get_settings");
    await callCommand("cancel_turn", { threadId: "t" });
    await expect(callCommand("read_file", {})).rejects.toBe("gone");
    profileMark("boot:threads-set");
    installTimingReport();
    const measures = performance.getEntriesByType("measure") as PerformanceMeasure[];
    // The size is that of the whole answer as it arrived: the value and the reply's envelope around it.
    const sized = { bytes: expect.any(Number), parseMs: expect.any(Number) };
    expect(measures.map((entry) => [entry.name, entry.detail])).toEqual([
      ["ipc:get_settings", sized],
      ["ipc:cancel_turn", sized],
    ]);
    const envelope = JSON.stringify({ id: 1, ok: true, value: null }).length - "null".length;
    const bytes = measures.map((entry) => (entry.detail as { bytes: number }).bytes);
    expect(bytes[0] - JSON.stringify({ theme: "dark" }).length).toBeGreaterThanOrEqual(envelope);
    expect(bytes[1] - "null".length).toBeLessThan(envelope + 10);
    expect(performance.getEntriesByName("boot:threads-set", "mark")).toHaveLength(1);
    expect(window.quorbelinReport).toBeTypeOf("function");
  });

  it("counts a storage that throws as off", async () => {
    localStorage.setItem(PROFILE_KEY, "1");
    vi.spyOn(localStorage, "getItem").mockImplementation(() => {
      throw new Error("storage is disabled");
    });
    await callCommand("get_settings");
    expect(performance.getEntriesByType("measure")).toHaveLength(0);
  });
});
