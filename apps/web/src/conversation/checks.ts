// The checks settings the chat's checks cards read, and the switch that sets one project's value: the
// change shows at once and is saved with the whole settings record; a failed save puts the old value back
// and says why in the composer.

import { useMemo, useRef } from "react";
import type { UpdateSettings } from "../app/settings";
import type { CheckSettings } from "../ipc/types";
import { errorText } from "../shared/format";
import type { ChecksSettingsContext } from "../transcript/checks";

export function withProjectChecks(checks: CheckSettings, projectId: string, on: boolean): CheckSettings {
  return { ...checks, projects: { ...checks.projects, [projectId]: on } };
}

export function useChecksSettings(checks: CheckSettings, updateSettings: UpdateSettings, onError: (error: string) => void): ChecksSettingsContext {
  // The error goes to the chat shown when the save fails; a new callback does not need new cards.
  const report = useRef(onError);
  report.current = onError;
  return useMemo(
    () => ({
      checks,
      onSetProjectChecks: (projectId: string, on: boolean) =>
        void updateSettings((current) => ({ ...current, checks: withProjectChecks(current.checks, projectId, on) })).catch((failure: unknown) => report.current(errorText(failure))),
    }),
    [checks, updateSettings],
  );
}
