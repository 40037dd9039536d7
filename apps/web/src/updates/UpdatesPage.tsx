// The Updates page of the settings: the running version, what the updater is doing and the one action
// that fits, how often it looks, the notes of a newer release and the changelog of the last releases.

import { useState } from "react";
import type { UpdateSettings } from "../app/settings";
import { fileCommands, updateCommands } from "../ipc/commands";
import type { Settings, UpdateStatus } from "../ipc/types";
import { MarkdownView } from "../markdown/MarkdownView";
import { IntervalStepper } from "../settings/IntervalStepper";
import { errorText } from "../shared/format";
import { Icon } from "../workspace/icons";
import { changelog as builtInChangelog, releasePage, restartToApplyUpdate, shownNotes, statusLine, useUpdateStatus, type ChangelogRelease } from "./updates";

interface Action {
  label: string;
  disabled?: boolean;
  run?: () => Promise<void>;
}

function actionFor(status: UpdateStatus): Action {
  switch (status.state.status) {
    case "ready":
      return { label: "Restart to update", run: restartToApplyUpdate };
    case "available":
      return { label: "Download", run: () => fileCommands.openUrl(releasePage) };
    case "checking":
      return { label: "Checking…", disabled: true };
    case "downloading":
      return { label: "Check for updates", disabled: true };
    default:
      return { label: "Check for updates", run: () => updateCommands.checkForUpdates() };
  }
}

export function Changelog({ releases }: { releases: ChangelogRelease[] }) {
  // Only the newest starts open; each row opens and closes on its own.
  const [open, setOpen] = useState<boolean[]>(() => releases.map((_, index) => index === 0));
  return (
    <section aria-label="Changelog" className="flex flex-col">
      {releases.map((release, index) => (
        <div key={`${index}:${release.version}`} className="flex flex-col">
          <button
            type="button"
            className="flex h-8 w-full items-center gap-2 rounded-[var(--radius)] px-1 text-left hover:bg-hover"
            aria-expanded={open[index]}
            onClick={() => setOpen((now) => now.map((value, at) => (at === index ? !value : value)))}
          >
            <span className={`transition-transform ${open[index] ? "rotate-90" : ""}`}>
              <Icon name="chevron" size={12} />
            </span>
            <span className="font-semibold">{release.version}</span>
            <span className="text-fg-muted">{release.date}</span>
          </button>
          {open[index] && (
            <div className="pl-[18px]">
              <MarkdownView text={release.notes} />
            </div>
          )}
        </div>
      ))}
    </section>
  );
}

export function UpdatesPage({
  settings,
  updateSettings,
  releases = builtInChangelog,
}: {
  settings: Settings;
  updateSettings: UpdateSettings;
  releases?: ChangelogRelease[];
}) {
  const { status, failure } = useUpdateStatus();
  const [error, setError] = useState<string | null>(null);

  const stepper = (
    <div className="flex items-center justify-between gap-3 border-b border-border py-2.5" role="group" aria-label="Check for updates every">
      <span className="font-semibold">Check for updates every</span>
      <IntervalStepper
        label="Check for updates every"
        minutes={settings.updates.checkEveryMinutes}
        onChange={(minutes) => {
          updateSettings((current) => ({ ...current, updates: { ...current.updates, checkEveryMinutes: minutes } })).catch((failed: unknown) =>
            setError(errorText(failed)),
          );
        }}
      />
    </div>
  );

  if (!status) {
    return failure ? (
      <p role="alert" className="text-[length:var(--fs-sm)] text-danger">
        {failure}
      </p>
    ) : null;
  }

  const action = actionFor(status);
  const failed = status.state.status === "failed";
  const notes = status.notes && status.state.status !== "upToDate" ? shownNotes(status.notes) : null;
  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center gap-3 border-b border-border py-2.5">
        <div className="flex min-w-0 flex-1 flex-col">
          <span>
            Quorbelin <b>{status.currentVersion}</b>
          </span>
          <span data-testid="update-line" className={`text-[length:var(--fs-sm)] ${failed ? "text-danger" : "text-fg-muted"}`}>
            {statusLine(status)}
          </span>
        </div>
        <button
          type="button"
          className="btn shrink-0"
          disabled={action.disabled}
          onClick={() => {
            setError(null);
            action.run?.().catch((failed: unknown) => setError(errorText(failed)));
          }}
        >
          {action.label}
        </button>
      </div>
      {stepper}
      {error !== null && (
        <p role="alert" className="text-[length:var(--fs-sm)] text-danger">
          {error}
        </p>
      )}
      {notes && (
        <section aria-label="Release notes">
          <MarkdownView text={notes} />
        </section>
      )}
      <Changelog releases={releases} />
    </div>
  );
}
