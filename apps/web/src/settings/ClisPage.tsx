// The CLIs section: what Claude Code and Codex report about themselves (version, feature flags, models)
// and the output of their diagnostic commands.

import { useCallback, useEffect, useRef, useState } from "react";
import { commands } from "../ipc";
import { errorText, shortHome } from "../shared/format";
import { Spinner } from "../shared/Spinner";
import { AlertLine, FilterPill, inputClass, Segmented } from "./blocks";
import {
  claudeView,
  cliNames,
  codexView,
  contextText,
  diagnosticOutput,
  diagnosticTitles,
  flagsOnText,
  noFlagsText,
  shownFlags,
  type CliKind,
  type CliView,
  type Diagnostic,
} from "./catalog";
import { SettingsIcon } from "./icons";

const kinds = [
  { value: "claude", label: "Claude Code" },
  { value: "codex", label: "Codex" },
] as const;

const readInfo = async (kind: CliKind): Promise<CliView> => (kind === "claude" ? claudeView(await commands.claudeInfo()) : codexView(await commands.codexInfo()));
const runDiagnostic = (kind: CliKind, which: Diagnostic) => (kind === "claude" ? commands.claudeCommand(which) : commands.codexCommand(which));

export function ClisPage() {
  const [kind, setKind] = useState<CliKind>("claude");
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-3">
        <span className="font-semibold">CLI</span>
        <Segmented label="CLI" value={kind} options={kinds} onChange={setKind} />
      </div>
      {/* A new kind starts its view afresh. */}
      <CliReport key={kind} kind={kind} />
    </div>
  );
}

function CliReport({ kind }: { kind: CliKind }) {
  const names = cliNames[kind];
  const [view, setView] = useState<CliView | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [keptOnly, setKeptOnly] = useState(false);
  const [search, setSearch] = useState("");
  const [output, setOutput] = useState<{ title: string; text: string } | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const work = useCallback(async (task: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await task();
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    } finally {
      if (live.current) setBusy(false);
    }
  }, []);

  const read = useCallback(
    () =>
      work(async () => {
        const fresh = await readInfo(kind);
        if (live.current) setView(fresh);
      }),
    [kind, work],
  );
  useEffect(() => void read(), [read]);

  const diagnose = (which: Diagnostic) =>
    work(async () => {
      const text = await runDiagnostic(kind, which);
      if (live.current) setOutput({ title: `${names.program} ${diagnosticTitles[which]}`, text: diagnosticOutput(text) });
    });

  if (!view) {
    return busy ? (
      <p className="flex items-center gap-2 py-3 text-fg-muted">
        <Spinner />
        Reading…
      </p>
    ) : (
      <div className="flex flex-col items-start gap-2 py-2">
        <AlertLine text={error} />
        <button type="button" className="btn" onClick={() => void read()}>
          Read again
        </button>
      </div>
    );
  }

  const flags = shownFlags(view.flags, keptOnly, search);
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-baseline gap-2 border-b border-border py-2">
        <span className="font-semibold">{view.version}</span>
        <span className="min-w-0 flex-1 truncate text-[length:var(--fs-xs)] text-fg-subtle">{shortHome(view.path)}</span>
        <span className="text-[length:var(--fs-sm)] text-fg-muted">{flagsOnText(view.flags)}</span>
      </div>
      <div className="flex items-center gap-2">
        <FilterPill active={keptOnly} onClick={() => setKeptOnly((held) => !held)}>
          {names.pill}
        </FilterPill>
        <input
          className={`${inputClass} flex-1`}
          aria-label="Search flags"
          placeholder="Search flags"
          spellCheck={false}
          value={search}
          onChange={(event) => setSearch(event.target.value)}
        />
        <button type="button" className="btn" disabled={busy} onClick={() => void diagnose("doctor")}>
          <SettingsIcon name="stethoscope" size={14} />
          Doctor
        </button>
        <button type="button" className="btn" disabled={busy} onClick={() => void diagnose("mcp")}>
          MCP servers
        </button>
        <button type="button" className="btn" disabled={busy} onClick={() => void diagnose("plugins")}>
          Plugins
        </button>
        <button type="button" className="btn" disabled={busy} onClick={() => void read()}>
          Read again
        </button>
      </div>
      {output && (
        <section aria-label={output.title} className="flex flex-col rounded-[var(--radius)] border border-border">
          <div className="flex items-center gap-2 border-b border-border px-3 py-1.5">
            <span className="mono flex-1 font-semibold">{output.title}</span>
            <button type="button" className="btn" disabled={busy} onClick={() => setOutput(null)}>
              Close
            </button>
          </div>
          <pre tabIndex={0} className="mono max-h-[220px] overflow-auto p-3 text-[length:var(--fs-xs)] break-words whitespace-pre-wrap">
            {output.text}
          </pre>
        </section>
      )}
      <div tabIndex={flags.length > 0 ? 0 : -1} role="region" aria-label="Feature flags" className="max-h-[300px] overflow-y-auto rounded-[var(--radius)] border border-border">
        <table className="w-full text-[length:var(--fs-sm)]">
          <tbody className="divide-y divide-border">
            {flags.map((flag) => (
              <tr key={flag.name}>
                <td className="mono px-3 py-1">{flag.name}</td>
                <td className="mono max-w-[260px] truncate px-3 py-1 text-right text-[length:var(--fs-xs)] text-fg-muted" title={flag.detail}>
                  {flag.detail}
                </td>
                <td className="w-10 px-3 py-1 text-right">
                  {flag.enabled === true && <span className="text-accent">on</span>}
                  {flag.enabled === false && <span className="text-fg-subtle">off</span>}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
        {flags.length === 0 && <p className="px-3 py-3 text-center text-fg-muted">{noFlagsText(kind, view.flags.length)}</p>}
      </div>
      {view.models.length > 0 && (
        <div className="flex flex-col divide-y divide-border rounded-[var(--radius)] border border-border">
          {view.models.map((model) => (
            <div key={model.id} className="flex items-center gap-3 px-3 py-1.5 text-[length:var(--fs-sm)]">
              <span className="font-semibold">{model.name}</span>
              {contextText(model.contextWindow) && <span className="text-fg-muted">{contextText(model.contextWindow)}</span>}
              <span className="flex-1 text-fg-muted">{model.efforts.join(" · ")}</span>
              {model.tag && <span className="badge">{model.tag}</span>}
            </div>
          ))}
        </div>
      )}
      <AlertLine text={error} />
    </div>
  );
}
