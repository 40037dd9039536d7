// The first-run setup: connect the agent programs, import conversations, set up projects, then start.
// Finishing or skipping stores `onboarded`, which brings up the workspace.

import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import type { Theme, UpdateSettings } from "../app/settings";
import { commands } from "../ipc";
import type { AgentKind, ImportSource, Settings } from "../ipc/types";
import { open } from "../shell";
import { AgentLogo } from "../shared/AgentLogo";
import { errorText } from "../shared/format";
import { agentLabels, importLabels, programKinds } from "../shared/labels";
import { Spinner } from "../shared/Spinner";
import { addProjects, refreshProjects } from "../workspace/collapsed";
import {
  agentsToStore,
  connected,
  conversationsSummary,
  defaultOf,
  ImportTotals,
  importSources,
  initialImportChoice,
  settledSelection,
  type Probe,
  type ScanState,
} from "./logic";

const steps = [
  {
    label: "Agent",
    title: "Connect your coding agents",
    subtitle: "Connect the agents already installed on this computer. You can pick which one runs each task.",
    hint: "Connect at least one agent to start your first task.",
  },
  {
    label: "Imports",
    title: "Import your conversations",
    subtitle: "Bring in conversations you've had with these agents outside Quorbelin. Follow-ups continue the same session.",
    hint: "Importing is optional. You can import later from Settings.",
  },
  {
    label: "Projects",
    title: "Set up your projects",
    subtitle: "Choose where Quorbelin should work. You can add and manage projects later.",
    hint: "Projects are optional. You can add more later.",
  },
  {
    label: "Ready",
    title: "You're all set",
    subtitle: "Check your choices, then start your first task.",
    hint: "You can change any of this later in Settings.",
  },
] as const;

export interface SetupProps {
  settings: Settings;
  updateSettings: UpdateSettings;
  toggleTheme: () => void;
  resolvedTheme: Theme;
  /** Conversations were imported: the thread list is read again before the workspace shows it. */
  onImported?: () => void;
}

function Mark() {
  return (
    <svg width="36" height="36" viewBox="0 0 36 36" aria-hidden="true">
      <path d="M18 3l14 8-14 8-14-8z" fill="#FF7EB3" />
      <path d="M32 11v15l-14 8V19z" fill="#9B5DE5" />
      <path d="M4 11v15l14 8V19z" fill="#5BC0EB" />
      <path d="M18 19V34M18 19L32 11M18 19L4 11" stroke="#fff" strokeOpacity="0.75" strokeDasharray="2 2" fill="none" />
    </svg>
  );
}

const initialProbes = (): Record<string, Probe> =>
  Object.fromEntries(programKinds.map((kind) => [kind, { checking: true, status: null, failed: false }]));

function Card({ children, checked, disabled, onToggle, role = "checkbox" }: { children: ReactNode; checked: boolean; disabled: boolean; onToggle: () => void; role?: string }) {
  return (
    <button
      type="button"
      role={role}
      aria-checked={checked}
      aria-disabled={disabled}
      className={`card flex w-full items-center gap-3 px-4 py-3 text-left ${checked ? "choice-selected" : ""} ${disabled ? "opacity-70" : "hover:bg-hover"}`}
      onClick={() => !disabled && onToggle()}
    >
      {children}
    </button>
  );
}

export default function Setup({ settings, updateSettings, toggleTheme, resolvedTheme, onImported }: SetupProps) {
  const [step, setStep] = useState(0);
  const [furthest, setFurthest] = useState(0);
  const [back, setBack] = useState(false);
  const [busy, setBusy] = useState(false);
  const [probes, setProbes] = useState<Record<string, Probe>>(initialProbes);
  const [selection, setSelection] = useState<AgentKind[] | null>(null);
  const [chosenDefault, setChosenDefault] = useState<AgentKind | null>(settings.agents[0] ?? null);
  const [scans, setScans] = useState<Partial<Record<ImportSource, ScanState>>>({});
  const [chosenSources, setChosenSources] = useState<ImportSource[] | null>(null);
  const [importing, setImporting] = useState<{ source: ImportSource; index: number; total: number } | null>(null);
  const [importError, setImportError] = useState<string | null>(null);
  const [imported, setImported] = useState<{ threads: number; projects: number } | null>(null);
  const totals = useRef(new ImportTotals());
  const [projectError, setProjectError] = useState<string | null>(null);
  const [newProject, setNewProject] = useState<string | null>(null);
  const heading = useRef<HTMLHeadingElement>(null);

  const probing = Object.values(probes).some((probe) => probe.checking);

  const probe = () => {
    setProbes(initialProbes());
    for (const kind of programKinds) {
      commands.detectAgent(kind, true).then(
        (status) => setProbes((held) => ({ ...held, [kind]: { checking: false, status, failed: false } })),
        () => setProbes((held) => ({ ...held, [kind]: { checking: false, status: null, failed: true } })),
      );
    }
  };
  useEffect(probe, []); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (!probing) setSelection((current) => settledSelection(probes, current, settings.agents));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [probing]);

  const selected = selection ?? [];
  const sources = importSources(selected);
  const sourcesKey = sources.join(",");
  const scanning = step === 1 && sources.some((source) => !(source in scans));

  useEffect(() => {
    if (step !== 1) return;
    let live = true;
    setScans({});
    for (const source of sources) {
      commands.scanImports(source).then(
        (scan) => live && setScans((held) => ({ ...held, [source]: scan })),
        () => live && setScans((held) => ({ ...held, [source]: null })),
      );
    }
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [step, sourcesKey]);

  useEffect(() => {
    if (step === 1 && !scanning && chosenSources === null) setChosenSources(initialImportChoice(sources, scans));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [step, scanning]);

  useEffect(() => heading.current?.focus(), [step]);

  const go = (next: number) => {
    setBack(next < step);
    setStep(next);
    setFurthest((held) => Math.max(held, next));
  };

  const mayContinue = !busy && (step !== 0 || selected.length > 0) && (step !== 1 || !scanning);

  const runImport = async () => {
    const chosen = (chosenSources ?? []).filter((source) => (scans[source]?.new ?? 0) > 0);
    if (!chosen.length) return;
    setImportError(null);
    totals.current.begin(settings.projects.length);
    let added = false;
    try {
      for (const [index, source] of chosen.entries()) {
        setImporting({ source, index, total: chosen.length });
        const count = await commands.importThreads([source]);
        totals.current.add(count);
        added ||= count > 0;
        // A retry after a later source failed does not import this one again.
        setScans((held) => ({ ...held, [source]: held[source] ? { ...held[source]!, new: 0 } : held[source] }));
      }
      const fresh = await commands.getSettings();
      await updateSettings(fresh);
      setImported(totals.current.result(fresh.projects.length));
      setChosenSources(null);
    } finally {
      setImporting(null);
      // Also after a failed source: the ones before it were imported.
      if (added) onImported?.();
    }
  };

  const next = async () => {
    if (!mayContinue) return;
    setBusy(true);
    try {
      if (step === steps.length - 1) {
        await updateSettings((current) => ({ ...current, onboarded: true }));
        return;
      }
      if (step === 0) await updateSettings((current) => ({ ...current, agents: agentsToStore(selected, chosenDefault, current.agents) }));
      if (step === 1) {
        try {
          await runImport();
        } catch (error) {
          setImportError(errorText(error));
          return;
        }
      }
      go(step + 1);
    } catch (error) {
      if (step === 2) setProjectError(errorText(error));
      else setImportError(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const skipSetup = () => void updateSettings((current) => ({ ...current, onboarded: true })).catch(() => {});

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "Enter") return;
    const target = event.target as Element;
    if (target.closest("input, textarea, select, button, [contenteditable]:not([contenteditable=false])")) return;
    if (mayContinue) void next();
  };

  const projectWork = async (work: () => Promise<void>) => {
    setBusy(true);
    setProjectError(null);
    try {
      await work();
    } catch (error) {
      setProjectError(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const openFolder = () =>
    projectWork(async () => {
      const path = await open({ directory: true });
      if (path) await addProjects([path], settings.projects, updateSettings);
    });

  const createProject = () =>
    projectWork(async () => {
      const name = newProject?.trim();
      if (!name) return;
      const parent = await open({ directory: true });
      if (!parent) return;
      await commands.createProject(parent, name);
      await refreshProjects(updateSettings);
      setNewProject(null);
    });

  const defaultAgent = defaultOf(selected, chosenDefault);
  const current = steps[step];

  return (
    <div className="flex h-full flex-col bg-app text-fg" onKeyDown={onKeyDown}>
      <header className="grid h-[88px] shrink-0 grid-cols-[1fr_auto_1fr] items-center border-b border-border px-6">
        <div className="flex items-center gap-3">
          <Mark />
          <span className="text-lg font-semibold">Quorbelin</span>
        </div>
        <nav aria-label="Setup steps" className="flex items-center">
          {steps.map((entry, index) => (
            <div key={entry.label} className="flex items-center">
              {index > 0 && (
                <span className="relative mx-2 h-0.5 w-12 overflow-hidden rounded bg-border">
                  <span className="step-line-fill absolute inset-0" style={{ transform: `scaleX(${index <= step ? 1 : 0})`, transformOrigin: "left" }} />
                </span>
              )}
              <button
                type="button"
                className="flex items-center gap-2 text-sm disabled:opacity-50"
                disabled={index > furthest}
                aria-current={index === step ? "step" : undefined}
                aria-label={index < step ? `${entry.label}, done` : entry.label}
                onClick={() => go(index)}
              >
                <span className={`step-dot relative flex size-6 items-center justify-center rounded-full text-xs ${index <= step ? "step-dot-filled" : "border border-border"} ${index === step ? "step-dot-current" : ""}`}>
                  {index === step && <span className="step-halo" aria-hidden="true" />}
                  {index < step ? "✓" : index + 1}
                </span>
                {entry.label}
              </button>
            </div>
          ))}
        </nav>
        <div className="flex items-center justify-end gap-2">
          <button
            type="button"
            className="btn-icon size-8"
            title={resolvedTheme === "dark" ? "Dark theme (switch to light)" : "Light theme (switch to dark)"}
            aria-label="Dark theme"
            aria-pressed={resolvedTheme === "dark"}
            onClick={toggleTheme}
          >
            {resolvedTheme === "dark" ? "☾" : "☀"}
          </button>
          <button type="button" className="btn btn-ghost" onClick={skipSetup}>
            Skip setup
          </button>
        </div>
      </header>
      <main className="min-h-0 flex-1 overflow-auto">
        <div className={`step-enter mx-auto max-w-[820px] px-6 py-10 ${back ? "step-enter-back" : ""}`} key={step}>
          <h1 ref={heading} tabIndex={-1} className="text-2xl font-semibold outline-none">
            {current.title}
          </h1>
          <p className="mt-2 mb-6 text-sm text-fg-muted">{current.subtitle}</p>
          <div className={step === 2 ? "" : "card min-h-[520px] p-5"}>
            {step === 0 && (
              <AgentStep
                probes={probes}
                probing={probing}
                selected={selected}
                defaultAgent={defaultAgent}
                onCheck={probe}
                onToggle={(kind) =>
                  setSelection((held) => {
                    const list = held ?? [];
                    const next = list.includes(kind) ? list.filter((entry) => entry !== kind) : [...list, kind];
                    return programKinds.filter((entry) => next.includes(entry));
                  })
                }
                onDefault={setChosenDefault}
              />
            )}
            {step === 1 && (
              <div>
                <h2 className="mb-3 text-sm font-medium">Conversations found on this computer</h2>
                <div role="group" aria-label="Providers to import from" className="flex flex-col gap-2">
                  {sources
                    .filter((source) => source !== "t3" || (scans.t3?.found ?? 0) > 0)
                    .map((source) => {
                      const scan = scans[source];
                      const line =
                        scan === undefined
                          ? "Looking for saved conversations…"
                          : scan === null
                            ? "Couldn't read saved conversations"
                            : scan.found === 0
                              ? "No saved conversations"
                              : scan.new === 0
                                ? `All ${scan.found.toLocaleString("en-US")} conversations are already imported`
                                : `${scan.new.toLocaleString("en-US")} ${scan.new === 1 ? "conversation" : "conversations"} to import, grouped into projects by folder`;
                      const checked = !!chosenSources?.includes(source);
                      return (
                        <Card
                          key={source}
                          checked={checked}
                          disabled={!scan || scan.new === 0 || importing !== null}
                          onToggle={() => setChosenSources((held) => (checked ? (held ?? []).filter((entry) => entry !== source) : [...(held ?? []), source]))}
                        >
                          <span className="flex-1">
                            <span className="block font-medium">{importLabels[source]}</span>
                            <span className="block text-xs text-fg-muted">{line}</span>
                          </span>
                          {scan === undefined && <span className="badge">Scanning…</span>}
                        </Card>
                      );
                    })}
                </div>
                {importing && (
                  <p className="mt-3 flex items-center gap-2 text-sm" role="status">
                    <Spinner />
                    {`Importing ${scans[importing.source]?.new ? `${scans[importing.source]!.new} ` : ""}${importLabels[importing.source]} conversations${importing.total > 1 ? ` (${importing.index + 1} of ${importing.total})` : ""}…`}
                  </p>
                )}
                {importError && (
                  <p role="alert" className="mt-3 text-sm text-danger">
                    {importError}
                  </p>
                )}
              </div>
            )}
            {step === 2 && (
              <div>
                <div className="grid grid-cols-2 gap-3">
                  <button type="button" className="btn btn-lg" disabled={busy} onClick={() => void openFolder()}>
                    Open a folder
                  </button>
                  <button type="button" className="btn btn-lg" disabled={busy} onClick={() => setNewProject((held) => (held === null ? "" : null))}>
                    New project
                  </button>
                </div>
                {newProject !== null && (
                  <div className="mt-3 flex gap-2">
                    <input
                      className="input flex-1"
                      aria-label="Project name"
                      placeholder="my-project"
                      autoFocus
                      value={newProject}
                      onChange={(event) => setNewProject(event.target.value)}
                      onKeyDown={(event) => {
                        if (event.key === "Enter") {
                          event.preventDefault();
                          void createProject();
                        } else if (event.key === "Escape") setNewProject(null);
                      }}
                    />
                    <button type="button" className="btn btn-primary" disabled={busy || !newProject.trim()} onClick={() => void createProject()}>
                      Create in…
                    </button>
                  </div>
                )}
                {projectError && (
                  <p role="alert" className="mt-3 text-sm text-danger">
                    {projectError}
                  </p>
                )}
                {settings.projects.length > 0 && (
                  <ul aria-label="Projects" className="mt-4 flex flex-col gap-1">
                    {settings.projects.map((project) => (
                      <li key={project.id}>
                        <button
                          type="button"
                          aria-pressed={project.id === settings.activeProjectId}
                          className="flex w-full items-center gap-3 rounded-[var(--radius)] px-3 py-2 text-left text-sm hover:bg-hover"
                          onClick={() => void updateSettings((held) => ({ ...held, activeProjectId: project.id })).catch(() => {})}
                        >
                          <span className="w-4 text-success">{project.id === settings.activeProjectId ? "✓" : ""}</span>
                          <span className="font-medium">{project.name}</span>
                          <span className="mono min-w-0 flex-1 truncate text-right text-xs text-fg-muted">{project.path}</span>
                        </button>
                      </li>
                    ))}
                  </ul>
                )}
              </div>
            )}
            {step === 3 && (
              <ReadyStep
                agents={agentsToStore(selected, chosenDefault, []).map((kind) => agentLabels[kind])}
                conversations={conversationsSummary(imported)}
                project={settings.projects.find((project) => project.id === settings.activeProjectId)?.name ?? "None yet"}
              />
            )}
          </div>
        </div>
      </main>
      <footer className="flex h-[84px] shrink-0 items-center gap-2 border-t border-border px-6">
        <span className="flex-1 text-sm text-fg-muted">{current.hint}</span>
        {step > 0 && (
          <button type="button" className="btn" onClick={() => go(step - 1)}>
            Back
          </button>
        )}
        {(step === 1 || step === 2) && (
          <button type="button" className="btn" disabled={busy} onClick={() => go(step + 1)}>
            Skip
          </button>
        )}
        <button type="button" className="btn btn-primary btn-lg min-w-[190px]" disabled={!mayContinue} onClick={() => void next()}>
          {step === steps.length - 1 ? "Start your first task" : "Continue"}
          {busy ? <Spinner /> : <span aria-hidden="true">→</span>}
        </button>
      </footer>
    </div>
  );
}

function AgentStep({
  probes,
  probing,
  selected,
  defaultAgent,
  onCheck,
  onToggle,
  onDefault,
}: {
  probes: Record<string, Probe>;
  probing: boolean;
  selected: AgentKind[];
  defaultAgent: AgentKind | null;
  onCheck: () => void;
  onToggle: (kind: AgentKind) => void;
  onDefault: (kind: AgentKind) => void;
}) {
  const radios = useRef<(HTMLButtonElement | null)[]>([]);
  return (
    <div>
      <div className="mb-3 flex items-center gap-2">
        <h2 className="flex-1 text-sm font-medium">Available coding agents</h2>
        <button type="button" className="link flex items-center gap-1 text-sm" disabled={probing} onClick={onCheck}>
          {probing && <Spinner />}
          Check again
        </button>
      </div>
      <div role="group" aria-label="Coding agents" className="flex flex-col gap-2">
        {programKinds.map((kind) => {
          const probe = probes[kind];
          const ready = connected(probe);
          const status = probe.status;
          const badge = probe.checking ? (
            <span className="badge flex items-center gap-1">
              <Spinner size={10} />
              Checking…
            </span>
          ) : probe.failed ? (
            <span className="badge">Check failed</span>
          ) : ready ? (
            <span className="badge badge-success">{status?.version ? `Ready · v${status.version}` : "Ready"}</span>
          ) : status?.installed ? (
            <span className="badge badge-danger">Not signed in</span>
          ) : (
            <span className="badge">Not installed</span>
          );
          return (
            <Card key={kind} checked={selected.includes(kind)} disabled={!ready} onToggle={() => onToggle(kind)}>
              <AgentLogo kind={kind} size={24} />
              <span className="min-w-0 flex-1">
                <span className="block font-medium">{agentLabels[kind]}</span>
                <span className="block truncate text-xs text-fg-muted">{status?.detail ?? ""}</span>
              </span>
              {badge}
              {ready && <span className={`flex size-4 items-center justify-center rounded border border-border text-[10px] ${selected.includes(kind) ? "bg-accent text-white" : ""}`}>{selected.includes(kind) ? "✓" : ""}</span>}
            </Card>
          );
        })}
      </div>
      {selected.length > 0 && (
        <>
          <h2 className="mt-6 mb-3 text-sm font-medium">Default agent</h2>
          <div role="radiogroup" aria-label="Default agent" className="grid grid-cols-2 gap-2">
            {selected.map((kind, index) => (
              <button
                key={kind}
                ref={(element) => {
                  radios.current[index] = element;
                }}
                type="button"
                role="radio"
                aria-checked={kind === defaultAgent}
                tabIndex={kind === defaultAgent ? 0 : -1}
                className={`card flex items-center gap-2 px-3 py-2 text-sm ${kind === defaultAgent ? "choice-selected" : "hover:bg-hover"}`}
                onClick={() => onDefault(kind)}
                onKeyDown={(event) => {
                  const step = event.key === "ArrowRight" || event.key === "ArrowDown" ? 1 : event.key === "ArrowLeft" || event.key === "ArrowUp" ? -1 : 0;
                  if (!step) return;
                  event.preventDefault();
                  const next = (index + step + selected.length) % selected.length;
                  onDefault(selected[next]);
                  radios.current[next]?.focus();
                }}
              >
                <AgentLogo kind={kind} size={18} />
                {agentLabels[kind]}
              </button>
            ))}
          </div>
        </>
      )}
    </div>
  );
}

function ReadyStep({ agents, conversations, project }: { agents: string[]; conversations: string; project: string }) {
  const [focus, setFocus] = useState(0);
  const options = useRef<(HTMLButtonElement | null)[]>([]);
  return (
    <div>
      <dl className="grid grid-cols-[160px_1fr] gap-y-3 text-sm">
        <dt className="text-fg-muted">Agents</dt>
        <dd>{agents.map((label, index) => (index === 0 ? `${label} (default)` : label)).join(", ")}</dd>
        <dt className="text-fg-muted">Conversations</dt>
        <dd>{conversations}</dd>
        <dt className="text-fg-muted">Project</dt>
        <dd>{project}</dd>
      </dl>
      <h2 className="mt-6 mb-3 text-sm font-medium">Where tasks run</h2>
      <div
        role="radiogroup"
        aria-label="Where tasks run"
        className="grid grid-cols-2 gap-2"
        onKeyDown={(event) => {
          if (!["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"].includes(event.key)) return;
          event.preventDefault();
          const next = (focus + 1) % 2;
          setFocus(next);
          options.current[next]?.focus();
        }}
      >
        <button ref={(element) => void (options.current[0] = element)} type="button" role="radio" aria-checked="true" className="card choice-selected px-3 py-2 text-left text-sm">
          This computer
        </button>
        <button ref={(element) => void (options.current[1] = element)} type="button" role="radio" aria-checked="false" aria-disabled="true" className="card flex items-center gap-2 px-3 py-2 text-left text-sm opacity-60">
          Remote device <span className="badge">Coming soon</span>
        </button>
      </div>
    </div>
  );
}
