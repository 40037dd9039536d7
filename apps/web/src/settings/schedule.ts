// How the Scheduled page words schedules and run times, and the changes its task editor makes.

import type { AgentKind, RunOutcome, Schedule, ScheduledRun, ScheduledTask, Weekday } from "../ipc/types";

export const weekdays: readonly Weekday[] = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"];
export const dayNames: Record<Weekday, string> = { MO: "Mon", TU: "Tue", WE: "Wed", TH: "Thu", FR: "Fri", SA: "Sat", SU: "Sun" };

export function scheduleText(schedule: Schedule): string {
  switch (schedule.type) {
    case "hourly":
      return schedule.intervalHours === 1 ? "Every hour" : `Every ${schedule.intervalHours} hours`;
    case "daily":
      return `Daily at ${schedule.time}`;
    case "weekdays":
      return `Weekdays at ${schedule.time}`;
    case "weekly": {
      const days = schedule.days.map((day) => dayNames[day] ?? day).join(", ");
      return `${days || "Every day"} at ${schedule.time}`;
    }
  }
}

const pad = (n: number) => String(n).padStart(2, "0");
const midnight = (time: number) => {
  const day = new Date(time);
  day.setHours(0, 0, 0, 0);
  return day.getTime();
};

/** "yesterday 09:00", "Tue 14:30", or "not yet", in the person's language. */
export function runTimeText(at: number | null, now: number, locale?: string): string {
  if (at === null) return "not yet";
  const date = new Date(at);
  const days = Math.round((midnight(at) - midnight(now)) / 86_400_000);
  const day =
    Math.abs(days) <= 1 ? new Intl.RelativeTimeFormat(locale, { numeric: "auto" }).format(days, "day") : date.toLocaleDateString(locale, { weekday: "short" });
  return `${day} ${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

export const outcomeVerbs: Record<RunOutcome, string> = { started: "Ran", failed: "Failed", skipped: "Skipped" };

/** The line of a task's recent runs (newest first as stored), or "Has not run yet". */
export function runsLine(runs: readonly ScheduledRun[], now: number, locale?: string): string {
  const latest = runs[0];
  if (!latest) return "Has not run yet";
  return `${outcomeVerbs[latest.outcome]} ${runTimeText(latest.at, now, locale)} · ${runs.length} recent run${runs.length === 1 ? "" : "s"}`;
}

/** One line per run for the tooltip: its time, the verb in lower case and the detail. */
export function runsTooltip(runs: readonly ScheduledRun[], now: number, locale?: string): string {
  return runs
    .map((run) => [runTimeText(run.at, now, locale), outcomeVerbs[run.outcome].toLowerCase(), run.detail].filter((part) => part).join(" · "))
    .join("\n");
}

export type RepeatKind = Schedule["type"];

export const repeatChoices: readonly { value: RepeatKind; label: string }[] = [
  { value: "hourly", label: "Every few hours" },
  { value: "daily", label: "Every day" },
  { value: "weekdays", label: "Weekdays" },
  { value: "weekly", label: "Days of the week" },
];

/** A schedule of another kind, keeping the task's time of day where it has one. */
export function withRepeat(schedule: Schedule, kind: RepeatKind): Schedule {
  const time = "time" in schedule ? schedule.time : "09:00";
  switch (kind) {
    case "hourly":
      return { type: "hourly", intervalHours: 6 };
    case "daily":
      return { type: "daily", time };
    case "weekdays":
      return { type: "weekdays", time };
    case "weekly":
      return { type: "weekly", days: ["MO"], time };
  }
}

/** Hours between runs: a whole number from 1 to 168; anything else counts as 1. */
export function hoursFromText(text: string): number {
  const value = Math.round(Number(text.trim()));
  if (text.trim() === "" || !Number.isFinite(value)) return 1;
  return Math.min(168, Math.max(1, value));
}

export const timeOrDefault = (text: string) => (text.trim() === "" ? "09:00" : text);

export function toggleDay(days: readonly Weekday[], day: Weekday): Weekday[] {
  return days.includes(day) ? days.filter((held) => held !== day) : [...days, day];
}

export function newTask(agents: readonly AgentKind[], now: number): ScheduledTask {
  return {
    id: "",
    name: "",
    prompt: "",
    schedule: { type: "daily", time: "09:00" },
    projectId: null,
    agent: agents[0] ?? "claude",
    model: null,
    accessMode: "supervised",
    enabled: true,
    lastRunAt: null,
    nextRunAt: null,
    createdAt: now,
    recentRuns: [],
  };
}

/** The list after a save: the returned task replaces its namesake or joins, oldest first. */
export function withSaved(tasks: readonly ScheduledTask[], saved: ScheduledTask): ScheduledTask[] {
  return [...tasks.filter((task) => task.id !== saved.id), saved].sort((a, b) => a.createdAt - b.createdAt);
}
