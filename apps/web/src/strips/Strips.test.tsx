import { act, render, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { newApproval } from "../../e2e/fake/engine";
import type { Message } from "../ipc/types";
import { message } from "../test/records";
import { ApprovalBar, usePlanSteps } from "./Strips";

describe("plan steps", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const reply = (statuses: string[], status: Message["status"] = "streaming") =>
    message("r1", { role: "assistant", status, plan: statuses.map((s, i) => ({ text: `step ${i}`, status: s })) as Message["plan"] });

  it("shows live steps and folds them 1,200 ms after all are done, not before", () => {
    const { result, rerender } = renderHook(({ last, working }) => usePlanSteps(last, working), {
      initialProps: { last: reply(["done", "running"]), working: true },
    });
    expect(result.current).toHaveLength(2);
    rerender({ last: reply(["done", "done"]), working: true });
    act(() => void vi.advanceTimersByTime(1199));
    expect(result.current).toHaveLength(2);
    act(() => void vi.advanceTimersByTime(1));
    expect(result.current).toBeNull();
  });

  it("never shows the steps of an older reply once a newer one arrived", () => {
    const { result, rerender } = renderHook(({ last, working }) => usePlanSteps(last, working), {
      initialProps: { last: reply(["running"]), working: true },
    });
    expect(result.current).toHaveLength(1);
    rerender({ last: message("r2", { role: "assistant", status: "complete" }), working: false });
    expect(result.current).toBeNull();
  });
});

describe("approval bar", () => {
  it("shows the whole request it asks about, wrapped and scrollable, however long", () => {
    const command = `${"echo step && ".repeat(12)}cat notes.txt &&\n  rm -f keep.txt`;
    const { container } = render(
      <ApprovalBar approvals={[newApproval("a1", { kind: "command", detail: command })]} scopeName="app" remembered={() => "once"} onAnswer={() => {}} />,
    );
    const shown = container.querySelector("pre");
    expect(shown?.textContent).toBe(command);
    expect(shown?.className).toContain("whitespace-pre-wrap");
    expect(shown?.className).toContain("overflow-auto");
  });
});
