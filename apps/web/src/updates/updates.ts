// What the update banner and the Updates page share: the status as the native side reports it, the texts
// they show for it, the restart flow and the embedded changelog.

import { useEffect, useState } from "react";
import { onUpdateStatus } from "../ipc/events";
import { updateCommands } from "../ipc/commands";
import type { UpdateState, UpdateStatus } from "../ipc/types";
import { confirm } from "../shell";
import { errorText } from "../shared/format";
import changelogText from "../../../../CHANGELOG.md?raw";

/** The page listing the releases; "Download" opens it for builds that cannot replace themselves. */
export const releasePage = "https://quorbelin.dev/releases";

/** The last version the person dismissed the banner for. */
export const dismissedKey = "quorbelin:update-dismissed";

/**
 * The update status as the native side reports it: events from the moment of the call, and the answer of
 * "update_status" only when no event came before it. `failure` is the answer's error, while no status is
 * known.
 */
export function useUpdateStatus(): { status: UpdateStatus | null; failure: string | null } {
  const [known, setKnown] = useState<{ status: UpdateStatus | null; failure: string | null }>({ status: null, failure: null });
  useEffect(() => {
    let live = true;
    let heard = false;
    let stop: (() => void) | undefined;
    onUpdateStatus((status) => {
      if (!live) return;
      heard = true;
      setKnown({ status, failure: null });
    }).then(
      (unlisten) => (live ? (stop = unlisten) : unlisten()),
      () => {},
    );
    updateCommands
      .updateStatus()
      .then(
        (status) => {
          if (live && !heard) setKnown({ status, failure: null });
        },
        (error: unknown) => {
          if (live && !heard) setKnown({ status: null, failure: errorText(error) });
        },
      );
    return () => {
      live = false;
      stop?.();
    };
  }, []);
  return known;
}

/** The question asked before a restart stops running tasks. */
export function busyQuestion(running: number): string {
  const who = running === 1 ? "1 task is" : `${running} tasks are`;
  return `${who} still running. They stop now and carry on after the restart.`;
}

/**
 * Restarts into the installed update. With tasks still running it asks first, and restarts only when the
 * person agrees. Rejects with the command's error.
 */
export async function restartToApplyUpdate(): Promise<void> {
  const result = await updateCommands.restartToUpdate(false);
  if (result.result !== "busy") return;
  const agreed = await confirm(busyQuestion(result.running), { title: "Restart to update", kind: "warning" });
  if (agreed) await updateCommands.restartToUpdate(true);
}

/** The version a banner would announce: a release that is ready or available. */
export function announcedVersion(state: UpdateState | undefined): string | null {
  return state && (state.status === "ready" || state.status === "available") ? state.version : null;
}

const MiB = 1024 * 1024;

/** The status line of the Updates page. */
export function statusLine(status: UpdateStatus): string {
  const state = status.state;
  switch (state.status) {
    case "idle":
      return status.canInstall ? "Updates install on their own" : "This copy can't install updates";
    case "checking":
      return "Checking for updates…";
    case "upToDate":
      return "Up to date";
    case "available":
      return `Quorbelin ${state.version} is available`;
    case "downloading": {
      const progress =
        state.total !== null && state.total > 0
          ? `${Math.floor((state.downloaded * 100) / state.total)}%`
          : `${(state.downloaded / MiB).toFixed(1)} MB`;
      return `Downloading Quorbelin ${state.version} · ${progress}`;
    }
    case "ready":
      return `Quorbelin ${state.version} is installed. Restart to use it.`;
    case "failed":
      return state.message;
  }
}

/** Release notes as shown: a "## [version] - date" heading at their very start reads "## version · date". */
export function shownNotes(notes: string): string {
  return notes.replace(/^## \[([^\]\n]*)\] - ([^\n]*)/u, "## $1 · $2");
}

export interface ChangelogRelease {
  version: string;
  date: string;
  notes: string;
}

/** The last three releases of a changelog: the text from each "## [" line on, newest first. */
export function parseChangelog(text: string): ChangelogRelease[] {
  const pieces = text.split(/^(?=## \[)/mu).filter((piece) => piece.startsWith("## [")).slice(0, 3);
  return pieces.map((piece) => {
    const end = piece.indexOf("\n");
    const first = (end < 0 ? piece : piece.slice(0, end)).trim();
    const notes = end < 0 ? "" : piece.slice(end + 1).trim();
    const bracketed = /^## \[([^\]]*)\](.*)$/u.exec(first);
    if (!bracketed) return { version: first, date: "", notes };
    const rest = bracketed[2];
    const dash = rest.indexOf(" - ");
    return { version: bracketed[1], date: dash < 0 ? "" : rest.slice(dash + 3).trim(), notes };
  });
}

/** The releases of the changelog the interface was built with. */
export const changelog: ChangelogRelease[] = parseChangelog(changelogText);
