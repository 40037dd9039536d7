// The Imports section: conversations other agent programs saved, brought in as chats one source at a time.

import { useEffect, useState } from "react";
import { commands } from "../ipc";
import type { ImportScan, ImportSource } from "../ipc/types";
import { AgentLogo } from "../shared/AgentLogo";
import { errorText } from "../shared/format";
import { importLabels, importOrder } from "../shared/labels";
import { AlertLine } from "./blocks";
import type { SettingsPageProps } from "./SettingsDialog";

/** Unknown while the scan runs; "failed" when it could not read the source. */
type ScanState = ImportScan | "scanning" | "failed";

export function scanLine(scan: ScanState): string {
  if (scan === "scanning") return "Looking for saved conversations…";
  if (scan === "failed") return "Couldn't read saved conversations";
  if (scan.new > 0) return `${scan.new} of ${scan.found} conversations not imported yet`;
  if (scan.found > 0) return `All ${scan.found} conversations imported`;
  return "No saved conversations";
}

export function ImportsPage({ settings, updateSettings, onImported }: SettingsPageProps) {
  const connected = (["claude", "codex", "antigravity"] as const).filter((kind) => settings.agents.includes(kind));
  const sources = importOrder(connected);
  const key = sources.join(",");
  const [scans, setScans] = useState<Partial<Record<ImportSource, ScanState>>>({});
  const [importing, setImporting] = useState<ImportSource | null>(null);
  const [error, setError] = useState<string | null>(null);

  const scan = (kind: ImportSource, live: () => boolean = () => true) => {
    setScans((held) => ({ ...held, [kind]: "scanning" }));
    commands.scanImports(kind).then(
      (result) => live() && setScans((held) => ({ ...held, [kind]: result })),
      () => live() && setScans((held) => ({ ...held, [kind]: "failed" })),
    );
  };
  useEffect(() => {
    let live = true;
    for (const kind of key.split(",") as ImportSource[]) scan(kind, () => live);
    return () => {
      live = false;
    };
  }, [key]); // eslint-disable-line react-hooks/exhaustive-deps

  const run = async (kind: ImportSource) => {
    setError(null);
    setImporting(kind);
    try {
      await commands.importThreads([kind]);
      // Imports may add projects.
      const fresh = await commands.getSettings();
      await updateSettings(fresh);
      onImported();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setImporting(null);
      scan(kind);
    }
  };

  return (
    <div className="flex flex-col">
      {sources.map((kind) => {
        const state = scans[kind] ?? "scanning";
        if (kind === "t3" && (typeof state !== "object" || state.found === 0)) return null;
        const name = importLabels[kind];
        return (
          <div key={kind} role="group" aria-label={name} className="flex items-center gap-3 border-b border-border py-2.5">
            <AgentLogo kind={kind} size={20} />
            <div className="flex min-w-0 flex-1 flex-col">
              <span className="font-semibold">{name}</span>
              <span className="text-[length:var(--fs-sm)] text-fg-muted">{scanLine(state)}</span>
              {typeof state === "object" && state.subagents > 0 && (
                <span className="text-[length:var(--fs-sm)] text-fg-muted">
                  {state.subagents} sub-agent {state.subagents === 1 ? "conversation" : "conversations"} hidden
                </span>
              )}
            </div>
            <button
              type="button"
              className="btn shrink-0"
              aria-label={`Import from ${name}`}
              disabled={importing !== null || typeof state !== "object" || state.new === 0}
              onClick={() => void run(kind)}
            >
              {importing === kind ? "Importing…" : "Import"}
            </button>
          </div>
        );
      })}
      <AlertLine text={error} />
    </div>
  );
}
