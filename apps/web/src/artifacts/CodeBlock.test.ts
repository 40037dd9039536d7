import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { inTurn } from "./CodeBlock";

describe("colouring in turns", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("runs jobs in later tasks, a slice of time per task, and never a job taken back", () => {
    const ran: string[] = [];
    // Each job takes 5 ms: a slice of 8 ms starts a second job but not a third.
    let now = 0;
    vi.spyOn(performance, "now").mockImplementation(() => now);
    const job = (name: string) => () => {
      ran.push(name);
      now += 5;
    };
    inTurn(job("a"));
    const takeBack = inTurn(job("b"));
    inTurn(job("c"));
    inTurn(job("d"));
    takeBack();
    expect(ran).toEqual([]);
    vi.advanceTimersToNextTimer();
    expect(ran).toEqual(["a", "c"]);
    vi.runAllTimers();
    expect(ran).toEqual(["a", "c", "d"]);
  });
});
