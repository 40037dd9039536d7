// A stepper for how often something runs: 10 to 60 minutes in steps of ten.

import { Icon } from "../workspace/icons";

export const intervals = [10, 20, 30, 40, 50, 60];

export function intervalText(minutes: number): string {
  return minutes === 60 ? "1 hr" : `${minutes} min`;
}

export function IntervalStepper({ label, minutes, onChange }: { label: string; minutes: number; onChange: (minutes: number) => void }) {
  // A value that is not one of the steps shows, and steps, as the first.
  const at = Math.max(0, intervals.indexOf(minutes));
  const shown = intervals[at];
  return (
    <div role="group" aria-label={label} className="flex h-7 items-center rounded-[var(--radius)] border border-border">
      <button type="button" className="btn-icon" aria-label="Less often" disabled={at === 0} onClick={() => onChange(intervals[at - 1])}>
        <Icon name="minus" />
      </button>
      <span className="min-w-14 text-center text-[length:var(--fs-sm)] tabular-nums">{intervalText(shown)}</span>
      <button
        type="button"
        className="btn-icon"
        aria-label="More often"
        disabled={at === intervals.length - 1}
        onClick={() => onChange(intervals[at + 1])}
      >
        <Icon name="plus" />
      </button>
    </div>
  );
}
