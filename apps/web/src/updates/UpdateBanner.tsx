// The card in the window's top right corner that announces a release: "Restart" into one that is
// installed, "Download" for a build that cannot replace itself. Dismissed per version.

import { useState } from "react";
import { fileCommands } from "../ipc/commands";
import { errorText } from "../shared/format";
import { Icon } from "../workspace/icons";
import { announcedVersion, dismissedKey, releasePage, restartToApplyUpdate, useUpdateStatus } from "./updates";

function readDismissed(): string | null {
  try {
    return window.localStorage.getItem(dismissedKey);
  } catch {
    return null;
  }
}

export function UpdateBanner() {
  const { status } = useUpdateStatus();
  const [dismissed, setDismissed] = useState(readDismissed);
  const [error, setError] = useState<{ version: string; text: string } | null>(null);

  const version = announcedVersion(status?.state);
  if (version === null || version === dismissed) return null;
  const ready = status?.state.status === "ready";

  const act = () => {
    setError(null);
    const action = ready ? restartToApplyUpdate() : fileCommands.openUrl(releasePage);
    action.catch((failure: unknown) => setError({ version, text: errorText(failure) }));
  };
  const dismiss = () => {
    try {
      window.localStorage.setItem(dismissedKey, version);
    } catch {
      // Without storage the banner stays hidden until the page reloads.
    }
    setDismissed(version);
  };

  return (
    <div
      role="status"
      className="update-card-in fixed top-12 right-3 z-50 flex max-w-[calc(100vw-24px)] flex-col gap-1 rounded-[var(--radius)] border border-border bg-elevated px-3 py-2 shadow-[var(--shadow-popup)]"
    >
      <div className="flex min-w-0 items-center gap-2">
        <span className="text-accent">
          <Icon name="download" size={16} />
        </span>
        <span className="min-w-0 truncate font-semibold">
          Quorbelin {version} {ready ? "is ready" : "is out"}
        </span>
        <button type="button" className="btn btn-primary shrink-0" onClick={act}>
          {ready ? "Restart" : "Download"}
        </button>
        <button type="button" className="btn-icon shrink-0" aria-label="Dismiss" onClick={dismiss}>
          <Icon name="x" />
        </button>
      </div>
      {error && error.version === version && (
        <p role="alert" className="text-[length:var(--fs-sm)] text-danger">
          {error.text}
        </p>
      )}
    </div>
  );
}
