import { describe, expect, it } from "vitest";
import type { Schedule, ScheduledRun } from "../ipc/types";
import { hoursFromText, runsLine, runTimeText, scheduleText, timeOrDefault, toggleDay, withRepeat, withSaved, newTask } from "./schedule";

describe("schedule texts", () => {
  it.each<[Schedule, string]>([
    [{ type: "hourly", intervalHours: 1 }, "Every hour"],
    [{ type: "hourly", intervalHours: 6 }, "Every 6 hours"],
    [{ type: "daily", time: "09:00" }, "Daily at 09:00"],
    [{ type: "weekdays", time: "18:30" }, "Weekdays at 18:30"],
    [{ type: "weekly", days: ["MO", "FR"], time: "08:00" }, "Mon, Fri at 08:00"],
    [{ type: "weekly", days: [], time: "07:15" }, "Every day at 07:15"],
    [{ type: "weekly", days: ["XX" as never], time: "07:15" }, "XX at 07:15"],
  ])("%j reads %j", (schedule, text) => {
    expect(scheduleText(schedule)).toBe(text);
  });
});

describe("run times", () => {
  // Wednesday 16 December 2026, 15:00 local time.
  const now = new Date(2026, 11, 16, 15, 0).getTime();
  it.each<[number | null, string]>([
    [null, "not yet"],
    [new Date(2026, 11, 15, 9, 0).getTime(), "yesterday 09:00"],
    [new Date(2026, 11, 16, 0, 5).getTime(), "today 00:05"],
    [new Date(2026, 11, 17, 9, 0).getTime(), "tomorrow 09:00"],
    [new Date(2026, 11, 11, 23, 59).getTime(), "Fri 23:59"],
  ])("%j reads %j", (at, text) => {
    expect(runTimeText(at, now, "en-GB")).toBe(text);
  });

  it("words the latest run, oldest first being stored last", () => {
    const runs: ScheduledRun[] = [
      { at: new Date(2026, 11, 15, 9, 0).getTime(), threadId: "t2", outcome: "failed", detail: "No agent" },
      { at: new Date(2026, 11, 14, 9, 0).getTime(), threadId: "t1", outcome: "started", detail: null },
    ];
    expect(runsLine(runs, now, "en-GB")).toBe("Failed yesterday 09:00 · 2 recent runs");
    expect(runsLine(runs.slice(1), now, "en-GB")).toBe("Ran Mon 09:00 · 1 recent run");
    expect(runsLine([], now)).toBe("Has not run yet");
  });
});

describe("task editor changes", () => {
  it.each([
    ["500", 168],
    ["", 1],
    ["abc", 1],
    ["0", 1],
    ["12", 12],
    ["2.6", 3],
  ])("hours %j store %j", (text, hours) => {
    expect(hoursFromText(text)).toBe(hours);
  });

  it("changes the repeat kind keeping the task's own time, and fills an emptied time", () => {
    const daily: Schedule = { type: "daily", time: "14:45" };
    expect(withRepeat(daily, "hourly")).toEqual({ type: "hourly", intervalHours: 6 });
    expect(withRepeat(daily, "weekdays")).toEqual({ type: "weekdays", time: "14:45" });
    expect(withRepeat(daily, "weekly")).toEqual({ type: "weekly", days: ["MO"], time: "14:45" });
    expect(withRepeat({ type: "hourly", intervalHours: 3 }, "daily")).toEqual({ type: "daily", time: "09:00" });
    expect(timeOrDefault("")).toBe("09:00");
    expect(toggleDay(["MO", "WE"], "FR")).toEqual(["MO", "WE", "FR"]);
    expect(toggleDay(["MO", "WE"], "MO")).toEqual(["WE"]);
  });

  it("keeps the list oldest first when a saved task replaces or joins it", () => {
    const a = { ...newTask([], 1), id: "a" };
    const b = { ...newTask(["codex"], 2), id: "b" };
    expect(b.agent).toBe("codex");
    expect(a.agent).toBe("claude");
    expect(withSaved([b], a).map((task) => task.id)).toEqual(["a", "b"]);
    expect(withSaved([a, b], { ...a, name: "renamed" })).toEqual([{ ...a, name: "renamed" }, b]);
  });
});
