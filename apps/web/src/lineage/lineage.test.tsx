import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { Thread, ToolCall } from "../ipc/types";
import { message, thread, toolCall } from "../test/records";
import { currentTurnTools, toolElapsed } from "./lineage";
import { LineagePanel, type LineagePanelProps } from "./LineagePanel";

const subagent = (id: string, fields: Partial<ToolCall> = {}) =>
  toolCall(id, { name: "Task", status: "running", subagent: { kind: "Explore", description: `Agent ${id}`, model: null, prompt: null }, startedAt: 1_000, ...fields });

/** A chat whose last turn started the given subagents (and whatever tools), after an earlier turn. */
function chat(id: string, tools: ToolCall[], fields: Partial<Thread> = {}): Thread {
  return thread(id, {
    agent: "claude",
    messages: [
      message("u0", { role: "user", text: "first" }),
      message("a0", { tools: [subagent("old", { status: "done" })] }),
      message("u1", { role: "user", text: "second" }),
      message("a1", { tools }),
    ],
    ...fields,
  });
}

function panel(props: Partial<LineagePanelProps> & { thread: Thread }) {
  const all: LineagePanelProps = { working: true, onDisconnect: vi.fn(), onError: vi.fn(), onStopSubagent: vi.fn(async () => {}), ...props };
  const view = render(<LineagePanel {...all} />);
  return { ...view, props: all, update: (next: Partial<LineagePanelProps>) => view.rerender(<LineagePanel {...all} {...next} />) };
}

describe("the current turn", () => {
  it("runs from the person's last message that is not a steer", () => {
    const steered = chat("t", [subagent("before")]);
    steered.messages.push(message("s", { role: "user", text: "also this", steer: true }), message("a2", { tools: [subagent("after")] }));
    expect(currentTurnTools(steered).map((call) => call.id)).toEqual(["before", "after"]);
    const fresh = chat("t", [subagent("before")]);
    fresh.messages.push(message("u2", { role: "user", text: "new turn" }));
    expect(currentTurnTools(fresh)).toEqual([]);
  });

  it.each<[string, Partial<ToolCall>, number | null]>([
    ["a running call counts to now", { startedAt: 1_000, endedAt: null }, 4_000],
    ["a finished call counts to its end", { startedAt: 1_000, endedAt: 2_500 }, 1_500],
    ["an unknown start has no time", { startedAt: null, endedAt: 2_500 }, null],
    ["a clock behind the start is never negative", { startedAt: 9_000, endedAt: null }, 0],
  ])("%s", (_, fields, elapsed) => {
    expect(toolElapsed(toolCall("x", fields), 5_000)).toBe(elapsed);
  });
});

describe("the lineage panel", () => {
  it("lists the live subagents first and folds the finished ones", () => {
    const { container } = panel({ thread: chat("t", [subagent("a", { status: "done", endedAt: 3_000 }), subagent("b"), subagent("c", { status: "pending" })]) });
    expect(screen.getByRole("heading").textContent).toBe("Lineage · 1 running");
    expect([...container.querySelectorAll("li")].map((row) => row.getAttribute("aria-label"))).toEqual(["Agent b, Running", "Agent c, Queued"]);
    fireEvent.click(screen.getByRole("button", { name: "Previous agents (1)" }));
    expect(screen.getByRole("button", { name: "Previous agents" }).getAttribute("aria-expanded")).toBe("true");
    expect(screen.getByRole("listitem", { name: "Agent a, Completed" }).textContent).toContain("2s");
  });

  it("is not drawn without subagents in the current turn", () => {
    const { container } = panel({ thread: chat("t", [toolCall("bash")]) });
    expect(container.innerHTML).toBe("");
  });

  it("stays closed until a newer subagent starts, in that thread only", () => {
    const first = chat("t1", [subagent("a")]);
    const view = panel({ thread: first });
    fireEvent.click(screen.getByRole("button", { name: "Lineage actions" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Close lineage" }));
    expect(screen.queryByRole("complementary")).toBeNull();
    view.update({ thread: chat("t2", [subagent("a")]) });
    expect(screen.getByRole("complementary", { name: "Lineage" })).toBeTruthy();
    view.update({ thread: first });
    expect(screen.queryByRole("complementary")).toBeNull();
    view.update({ thread: chat("t1", [subagent("a"), subagent("b")]) });
    expect(screen.getByRole("complementary", { name: "Lineage" })).toBeTruthy();
  });

  it("shows no time without a start and writes a failure in place of the time", () => {
    panel({ thread: chat("t", [subagent("a", { startedAt: null }), subagent("b", { status: "error", endedAt: 2_000 })]) });
    expect(screen.getByRole("listitem", { name: "Agent a, Running" }).textContent).toBe("Agent a");
    fireEvent.click(screen.getByRole("button", { name: "Previous agents (1)" }));
    expect(screen.getByRole("listitem", { name: "Agent b, Failed" }).textContent).toBe("Agent bFailed");
  });

  it("stops a running subagent of a Claude Code chat and shows a refusal as the chat's error", async () => {
    const onStopSubagent = vi.fn(async () => {
      throw new Error("The subagent has already finished.");
    });
    const { props } = panel({ thread: chat("t", [subagent("a")]), onStopSubagent });
    fireEvent.click(screen.getByRole("button", { name: "Stop subagent Agent a" }));
    expect(onStopSubagent).toHaveBeenCalledWith("t", "a");
    await vi.waitFor(() => expect(props.onError).toHaveBeenCalledWith("The subagent has already finished."));
  });

  it("offers no stop button in a Codex chat", () => {
    panel({ thread: chat("t", [subagent("a")], { agent: "codex" }) });
    expect(screen.queryByRole("button", { name: /Stop subagent/ })).toBeNull();
  });

  it("disconnects only while a turn runs", () => {
    const view = panel({ thread: chat("t", [subagent("a", { status: "done" })]), working: false });
    fireEvent.click(screen.getByRole("button", { name: "Lineage actions" }));
    expect(screen.getByRole<HTMLButtonElement>("menuitem", { name: "Disconnect agent session" }).disabled).toBe(true);
    view.update({ working: true });
    fireEvent.click(screen.getByRole("menuitem", { name: "Disconnect agent session" }));
    expect(view.props.onDisconnect).toHaveBeenCalledTimes(1);
  });

  it("shows the detail card 200 ms after the pointer enters, at once on focus", () => {
    vi.useFakeTimers();
    try {
      const calls = [subagent("a", { subagent: { kind: "Explore", description: "Agent a", model: "haiku", prompt: null } }), toolCall("child", { name: "Grep", summary: "login race", parent: "a" })];
      panel({ thread: chat("t", calls) });
      const row = screen.getByRole("listitem", { name: "Agent a, Running" });
      fireEvent.pointerEnter(row);
      expect(screen.queryByRole("tooltip")).toBeNull();
      act(() => vi.advanceTimersByTime(200));
      expect(screen.getByRole("tooltip").textContent).toContain("haiku · Explore");
      expect(screen.getByRole("tooltip").textContent).toContain("Grep login race");
      fireEvent.pointerLeave(row);
      expect(screen.queryByRole("tooltip")).toBeNull();
      fireEvent.focus(row);
      expect(screen.getByRole("tooltip")).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });
});
