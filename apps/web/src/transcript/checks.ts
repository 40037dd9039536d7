// What the checks card says about a reply's checks record: its title and tone, the sentence under it when
// no failure or note says more, the run button's label and tooltip, and whether the project's checks run
// after every task.

import { createContext, useState } from "react";
import { commands } from "../ipc";
import type { CheckSettings, TurnChecks } from "../ipc/types";
import { clockDuration, errorText } from "../shared/format";
import { useMountedTimer } from "../shared/hooks";

export type ChecksTone = "muted" | "success" | "danger" | "warning";

/** The checks settings and the way to change one project's value; the conversation view provides them. */
export interface ChecksSettingsContext {
  checks: CheckSettings;
  onSetProjectChecks: (projectId: string, on: boolean) => void;
}

export const ChecksSettingsValue = createContext<ChecksSettingsContext | null>(null);

function durationPart(ms: number): string {
  if (ms >= 1000) return ` · ${clockDuration(ms)}`;
  if (ms >= 1) return ` · ${ms}ms`;
  return "";
}

export function checksTitle(checks: Pick<TurnChecks, "status" | "durationMs" | "tests" | "failures">): { title: string; tone: ChecksTone } {
  switch (checks.status) {
    case "running":
      return { title: "Running checks…", tone: "muted" };
    case "passed": {
      const tests = checks.tests ? ` · ${checks.tests.toLocaleString("en-US")} ${checks.tests === 1 ? "test" : "tests"}` : "";
      return { title: `Checks passed${tests}${durationPart(checks.durationMs)}`, tone: "success" };
    }
    case "failed": {
      const count = checks.failures.length;
      const head = count ? `${count.toLocaleString("en-US")} ${count === 1 ? "check" : "checks"} failed` : "Checks failed";
      return { title: `${head}${durationPart(checks.durationMs)}`, tone: "danger" };
    }
    case "timedOut":
      return { title: "Checks stopped before they finished", tone: "warning" };
    default:
      return { title: "Checks not run", tone: "muted" };
  }
}

/** The sentence shown in the details when there are no failures and no note. */
export function checksDetail(checks: Pick<TurnChecks, "status" | "command" | "durationMs">): string {
  const command = checks.command || null;
  switch (checks.status) {
    case "running":
      return command ? `Running ${command} in the project…` : "Running checks…";
    case "passed": {
      const after = checks.durationMs >= 1000 ? ` after ${clockDuration(checks.durationMs)}` : "";
      return command ? `“${command}” exited zero${after}.` : "The command exited zero.";
    }
    case "timedOut":
      return "It was stopped before it finished, so the result is unknown.";
    case "failed":
      return "The output named no failures; open it to see what it said.";
    default:
      return "Nothing ran.";
  }
}

export function runLabel(checks: Pick<TurnChecks, "status" | "output">, starting: boolean): string {
  if (starting) return "Starting…";
  return checks.status === "notRun" && !checks.output ? "Run checks" : "Run again";
}

export function runTooltip(command: string | undefined): string {
  return command ? `Run ${command} in the project` : "Run the project's checks";
}

/** With the settings, the project's own value, else the default; without them, what the record says. */
export function runsAfterEveryTask(settings: CheckSettings | null, projectId: string, recorded: boolean): boolean {
  if (!settings) return recorded;
  return settings.projects[projectId] ?? settings.afterEveryTask;
}

/**
 * Asking the engine to run a reply's checks: starting while the call is out, the refusal's sentence when
 * it fails. The result arrives later as the reply's new checks record.
 */
export function useChecksRun(threadId: string, messageId: string) {
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const { mounted } = useMountedTimer();
  const run = () => {
    setError(null);
    setStarting(true);
    commands.runChecks(threadId, messageId).then(
      () => mounted.current && setStarting(false),
      (failure: unknown) => {
        if (!mounted.current) return;
        setStarting(false);
        setError(errorText(failure));
      },
    );
  };
  return { starting, error, run };
}
