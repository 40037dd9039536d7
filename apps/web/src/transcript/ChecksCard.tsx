// The card under a reply of a project task that says how the project's own checks went: one line with the
// result, the failing checks and the command's output behind a disclosure, a button to run them (again),
// and the switch for running them after every task in this project.

import { useContext, useState } from "react";
import { TIcon, type TranscriptIconName } from "../artifacts/icons";
import type { TurnChecks } from "../ipc/types";
import { Spinner } from "../shared/Spinner";
import { checksDetail, checksTitle, ChecksSettingsValue, runLabel, runsAfterEveryTask, runTooltip, useChecksRun, type ChecksTone } from "./checks";

const toneClass: Record<ChecksTone, string> = { muted: "text-fg-muted", success: "text-success", danger: "text-danger", warning: "text-warning" };
const icons: Record<TurnChecks["status"], TranscriptIconName> = {
  running: "clock",
  passed: "checkCircle",
  failed: "xCircle",
  timedOut: "clock",
  notRun: "minusCircle",
};

export function ChecksCard({ threadId, projectId, messageId, checks }: { threadId: string; projectId: string; messageId: string; checks: TurnChecks }) {
  const settings = useContext(ChecksSettingsValue);
  const [open, setOpen] = useState(false);
  const [outputOpen, setOutputOpen] = useState(false);
  const { starting, error, run: start } = useChecksRun(threadId, messageId);

  const { title, tone } = checksTitle(checks);
  const running = checks.status === "running";
  const afterEveryTask = runsAfterEveryTask(settings?.checks ?? null, projectId, checks.enabled);
  const run = () => {
    setOpen(true);
    start();
  };

  return (
    <div role="status" aria-live="polite" className="rounded-[var(--radius)] border border-border bg-panel text-[length:var(--fs-sm)]" data-testid="checks-card">
      <div className="flex items-center gap-2 px-3 py-1.5">
        <button
          type="button"
          aria-expanded={open}
          title={open ? "Hide details" : "Show details"}
          className="flex min-w-0 flex-1 items-center gap-2 text-left"
          onClick={() => setOpen((was) => !was)}
        >
          {running ? <Spinner size={14} /> : <TIcon name={icons[checks.status]} size={14} className={toneClass[tone]} />}
          <span className={`shrink-0 font-medium ${toneClass[tone]}`}>{title}</span>
          {checks.command && (
            <span className="min-w-0 truncate font-mono text-[length:var(--fs-xs)] text-fg-muted" title={checks.command}>
              {checks.command}
            </span>
          )}
          <TIcon name="caretDown" size={12} className={`shrink-0 text-fg-subtle transition-transform ${open ? "" : "-rotate-90"}`} />
        </button>
        {!running && (
          <button type="button" className="btn btn-ghost shrink-0" title={runTooltip(checks.command)} disabled={starting} onClick={run}>
            {starting && (
              <span aria-hidden="true">
                <Spinner size={12} />
              </span>
            )}
            {runLabel(checks, starting)}
          </button>
        )}
      </div>
      {checks.note && <p className="px-3 pb-1.5 text-[length:var(--fs-xs)] text-fg-muted">{checks.note}</p>}
      {open && (
        <div className="flex flex-col gap-2 border-t border-border px-3 py-2">
          {checks.failures.length > 0 ? (
            <ul className="flex flex-col gap-1.5">
              {checks.failures.map((failure, index) => (
                <li key={`${index}:${failure.name}`} className="selectable">
                  <div className="text-danger">{failure.name}</div>
                  {failure.detail && <pre className="font-mono text-[length:var(--fs-xs)] whitespace-pre-wrap text-fg-muted">{failure.detail}</pre>}
                </li>
              ))}
            </ul>
          ) : (
            !checks.note && <p className="text-fg-muted">{checksDetail(checks)}</p>
          )}
          {checks.output && (
            <div>
              <button type="button" aria-expanded={outputOpen} className="flex items-center gap-1 text-fg-muted hover:text-fg" onClick={() => setOutputOpen((was) => !was)}>
                <TIcon name="caretDown" size={12} className={`transition-transform ${outputOpen ? "" : "-rotate-90"}`} />
                Output
              </button>
              {outputOpen && (
                <pre className="selectable mt-1 max-h-[320px] overflow-auto rounded border border-border bg-editor p-2 font-mono text-[length:var(--fs-xs)] whitespace-pre-wrap" tabIndex={0} aria-label="Output">
                  {checks.output}
                </pre>
              )}
            </div>
          )}
          {settings && (
            <div>
              <button type="button" className="link text-[length:var(--fs-xs)]" onClick={() => settings.onSetProjectChecks(projectId, !afterEveryTask)}>
                {afterEveryTask ? "Stop running after every task" : "Run after every task"}
              </button>
            </div>
          )}
        </div>
      )}
      {error && (
        <p role="alert" className="px-3 pb-1.5 text-danger">
          {error}
        </p>
      )}
    </div>
  );
}
