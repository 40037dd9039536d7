// The Providers section: the agent programs with their install state, each downloaded, located or
// connected here and given an extra system prompt; the model API providers of the built-in agent with
// their switches and prompts; its vision model; and which agent new tasks start with.

import { useCallback, useEffect, useRef, useState } from "react";
import { commands } from "../ipc";
import type { AgentKind, AgentStatus, ApiProvider, ProviderView, Settings } from "../ipc/types";
import { confirm, open } from "../shell";
import { AgentLogo } from "../shared/AgentLogo";
import { agentStatusText, errorText } from "../shared/format";
import { agentKinds, agentLabels, programKinds } from "../shared/labels";
import { Icon } from "../workspace/icons";
import { AlertLine, SettingRow, Switch, textAreaClass } from "./blocks";
import { ModelSelect } from "./controls";
import { ProviderEditor } from "./ProviderEditor";
import { agentsInStep, keySaved, movedToFront, newProvider, presets, providerOf, providerSummary, withConnected, withSystemPrompt } from "./providers";
import type { SettingsPageProps } from "./SettingsDialog";

/** undefined while detecting, null when detection failed. */
type Statuses = Partial<Record<AgentKind, AgentStatus | null>>;

/**
 * The agent programs' statuses: the cached answer and a fresh one as the page opens, a fresh one again
 * whenever the window gains focus (a program installed in a terminal shows up without reopening the
 * page). Answers that arrive after the page closed are dropped.
 */
function useAgentStatuses() {
  const [statuses, setStatuses] = useState<Statuses>({});
  const live = useRef(true);

  const detect = useCallback((kind: AgentKind, refresh: boolean) => {
    commands.detectAgent(kind, refresh).then(
      (status) => live.current && setStatuses((held) => ({ ...held, [kind]: status })),
      () => live.current && setStatuses((held) => ({ ...held, [kind]: null })),
    );
  }, []);

  const detectAll = useCallback(() => {
    for (const kind of programKinds) detect(kind, true);
  }, [detect]);

  const forget = useCallback((kind: AgentKind) => {
    setStatuses((held) => {
      const { [kind]: _, ...rest } = held;
      return rest;
    });
  }, []);

  useEffect(() => {
    live.current = true;
    for (const kind of programKinds) {
      detect(kind, false);
      detect(kind, true);
    }
    window.addEventListener("focus", detectAll);
    return () => {
      live.current = false;
      window.removeEventListener("focus", detectAll);
    };
  }, [detect, detectAll]);

  return { statuses, detect, detectAll, forget };
}

interface PromptEditorProps {
  label: string;
  saved: string;
  onSave: (text: string) => Promise<void>;
  onCancel: () => void;
}

/** An extra system prompt being edited; a failed save keeps the text and says why. */
export function SystemPromptEditor({ label, saved, onSave, onCancel }: PromptEditorProps) {
  const [text, setText] = useState(saved);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      await onSave(text);
    } catch (failure) {
      setError(errorText(failure));
      setSaving(false);
    }
  };
  return (
    <div className="flex flex-col gap-2 border-b border-border py-2.5 pl-7">
      <textarea className={textAreaClass} aria-label={`${label} system prompt`} autoFocus spellCheck value={text} onChange={(event) => setText(event.target.value)} />
      <AlertLine text={error} />
      <div className="flex gap-2">
        <button type="button" className="btn" disabled={saving || text === ""} onClick={() => setText("")}>
          Clear
        </button>
        <div className="flex-1" />
        <button type="button" className="btn" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="btn btn-primary" disabled={saving || text === saved} onClick={save}>
          {saving ? "Saving…" : "Save"}
        </button>
      </div>
    </div>
  );
}

function PromptButton({ name, has, open, onClick }: { name: string; has: boolean; open: boolean; onClick: () => void }) {
  return (
    <button type="button" className={`btn ${has ? "text-accent-text" : ""}`} aria-label={`${name} system prompt`} aria-expanded={open} onClick={onClick}>
      System Prompt
    </button>
  );
}

function statusBadge(status: AgentStatus | null | undefined) {
  if (status === undefined) return <span className="badge">Checking…</span>;
  if (status?.installed) return <span className="badge badge-success">Installed</span>;
  return <span className="badge">Not installed</span>;
}

interface ProgramRowProps {
  kind: AgentKind;
  status: AgentStatus | null | undefined;
  settings: Settings;
  promptOpen: boolean;
  onPrompt: () => void;
  onLocate: () => void;
  onAutoDetect: () => void;
  onConnect: (on: boolean) => void;
  onInstalled: () => void;
}

function ProgramRow({ kind, status, settings, promptOpen, onPrompt, onLocate, onAutoDetect, onConnect, onInstalled }: ProgramRowProps) {
  const name = agentLabels[kind];
  const path = settings.agentPaths[kind];
  const connected = settings.agents.includes(kind);
  const notInstalled = status?.installed === false;
  const [installing, setInstalling] = useState(false);
  const [installError, setInstallError] = useState<string | null>(null);

  // The engine runs the installer its maker publishes: the person says yes to that first.
  const install = async () => {
    setInstallError(null);
    if (!(await confirm(`Download ${name}? Quorbelin fetches the installer ${name}'s maker publishes and runs it on this computer.`, { title: `Download ${name}` }))) return;
    setInstalling(true);
    try {
      await commands.installCli(kind);
      onInstalled();
    } catch (failure) {
      setInstallError(errorText(failure));
    } finally {
      setInstalling(false);
    }
  };

  return (
    <div role="group" aria-label={name} className="flex flex-col border-b border-border py-2.5">
      <div className="flex items-center gap-3">
        <AgentLogo kind={kind} size={20} />
        <div className="flex min-w-0 flex-1 flex-col">
          <span className="font-semibold">{name}</span>
          <span className="truncate text-[length:var(--fs-sm)] text-fg-muted" data-testid="agent-status">
            {agentStatusText(status)}
          </span>
        </div>
        {statusBadge(status)}
        {notInstalled && !path && (
          <button type="button" className="btn" disabled={installing} onClick={install}>
            {installing ? "Installing…" : "Download"}
          </button>
        )}
        {path ? (
          <button type="button" className="btn" title={path} aria-label={`Auto-detect ${name} path`} onClick={onAutoDetect}>
            Auto-detect
          </button>
        ) : (
          notInstalled && (
            <button type="button" className="btn" aria-label={`Locate ${name}`} onClick={onLocate}>
              Locate…
            </button>
          )
        )}
        <PromptButton name={name} has={!!settings.systemPrompts[kind]} open={promptOpen} onClick={onPrompt} />
        <Switch label={`Connect ${name}`} on={connected} disabled={!connected && !status?.installed} onChange={onConnect} />
      </div>
      {installError !== null && (
        <p role="alert" className="mt-1 self-end text-[length:var(--fs-sm)] text-danger">
          {installError}
        </p>
      )}
    </div>
  );
}

interface ProviderRowProps {
  provider: ProviderView;
  promptOpen: boolean;
  onOpen: () => void;
  onPrompt: () => void;
  onUse: (on: boolean) => void;
}

function ProviderRow({ provider, promptOpen, onOpen, onPrompt, onUse }: ProviderRowProps) {
  return (
    <div role="group" aria-label={provider.name} className="flex items-center gap-3 border-b border-border py-2.5">
      <AgentLogo kind="api" size={20} preset={provider.preset} logo={provider.logo} />
      <button type="button" className="flex min-w-0 flex-1 flex-col text-left" onClick={onOpen}>
        <span className="font-semibold">{provider.name}</span>
        <span className="truncate text-[length:var(--fs-sm)] text-fg-muted" data-testid="provider-summary">
          {providerSummary(provider)}
        </span>
      </button>
      <button type="button" className="btn" aria-label={`Edit ${provider.name}`} onClick={onOpen}>
        Edit
      </button>
      <PromptButton name={provider.name} has={provider.systemPrompt !== ""} open={promptOpen} onClick={onPrompt} />
      <Switch label={`Use ${provider.name}`} on={provider.enabled} onChange={onUse} />
    </div>
  );
}

type Editing = { provider: ApiProvider; saved: boolean };

export function ProvidersPage({ settings, updateSettings }: SettingsPageProps) {
  const { statuses, detect, detectAll, forget } = useAgentStatuses();
  const [providers, setProviders] = useState<ProviderView[]>([]);
  const [prompt, setPrompt] = useState<string | null>(null);
  const [editing, setEditing] = useState<Editing | null>(null);
  const [error, setError] = useState<string | null>(null);
  const latest = useRef(settings);
  latest.current = settings;
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const change = useCallback(
    (next: (current: Settings) => Settings) => {
      setError(null);
      return updateSettings(next).catch((failure: unknown) => {
        if (live.current) setError(errorText(failure));
      });
    },
    [updateSettings],
  );

  // Reads the providers, and keeps the built-in agent connected exactly while one of them can answer.
  const readProviders = useCallback(async () => {
    let list: ProviderView[];
    try {
      list = await commands.listApiProviders();
    } catch (failure) {
      if (live.current) setError(errorText(failure));
      return;
    }
    if (!live.current) return;
    setProviders(list);
    if (agentsInStep(latest.current.agents, list) !== null) {
      await change((current) => {
        const agents = agentsInStep(current.agents, list);
        return agents === null ? current : { ...current, agents };
      });
    }
  }, [change]);

  useEffect(() => {
    void readProviders();
  }, [readProviders]);

  const setPath = async (kind: AgentKind, path: string | null) => {
    forget(kind);
    await change((current) => {
      const { [kind]: _, ...rest } = current.agentPaths;
      return { ...current, agentPaths: path === null ? rest : { ...rest, [kind]: path } };
    });
    // Detected again also when saving failed: the row must not stay on "Checking…".
    detect(kind, true);
  };

  const locate = async (kind: AgentKind) => {
    let path: string | null;
    try {
      path = await open({ title: `Locate ${agentLabels[kind]}` });
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    if (path !== null) await setPath(kind, path);
  };

  const saveProvider = async (provider: ProviderView, fields: Partial<ProviderView>) => {
    await commands.saveApiProvider({ ...providerOf(provider), ...fields }, { action: "keep" });
    await readProviders();
  };

  if (editing) {
    return (
      <ProviderEditor
        provider={editing.provider}
        keySaved={editing.saved}
        onDone={() => {
          setEditing(null);
          void readProviders();
        }}
      />
    );
  }

  const connected = agentKinds.filter((kind) => settings.agents.includes(kind));
  return (
    <div className="flex flex-col">
      {programKinds.map((kind) => (
        <div key={kind}>
          <ProgramRow
            kind={kind}
            status={statuses[kind]}
            settings={settings}
            promptOpen={prompt === kind}
            onPrompt={() => setPrompt((held) => (held === kind ? null : kind))}
            onLocate={() => void locate(kind)}
            onAutoDetect={() => void setPath(kind, null)}
            onConnect={(on) => void change((current) => ({ ...current, agents: withConnected(current.agents, kind, on) }))}
            onInstalled={detectAll}
          />
          {prompt === kind && (
            <SystemPromptEditor
              label={agentLabels[kind]}
              saved={settings.systemPrompts[kind] ?? ""}
              onSave={async (text) => {
                await updateSettings((current) => ({ ...current, systemPrompts: withSystemPrompt(current.systemPrompts, kind, text) }));
                setPrompt(null);
              }}
              onCancel={() => setPrompt(null)}
            />
          )}
        </div>
      ))}
      {providers.map((provider) => (
        <div key={provider.id}>
          <ProviderRow
            provider={provider}
            promptOpen={prompt === `provider:${provider.id}`}
            onOpen={() => setEditing({ provider: providerOf(provider), saved: keySaved(provider) })}
            onPrompt={() => setPrompt((held) => (held === `provider:${provider.id}` ? null : `provider:${provider.id}`))}
            onUse={(enabled) => {
              setError(null);
              saveProvider(provider, { enabled }).catch((failure: unknown) => live.current && setError(errorText(failure)));
            }}
          />
          {prompt === `provider:${provider.id}` && (
            <SystemPromptEditor
              label={provider.name}
              saved={provider.systemPrompt}
              onSave={async (systemPrompt) => {
                await saveProvider(provider, { systemPrompt });
                setPrompt(null);
              }}
              onCancel={() => setPrompt(null)}
            />
          )}
        </div>
      ))}
      {settings.agents.includes("api") && (
        <SettingRow title="Vision model">
          <ModelSelect kind="api" label="Vision model" empty="Default" value={settings.visionModel} onChange={(visionModel) => void change((current) => ({ ...current, visionModel }))} />
        </SettingRow>
      )}
      {settings.agents.length > 1 && (
        <SettingRow title="Default for new tasks">
          <select
            className="input w-[200px] text-[length:var(--fs-sm)]"
            aria-label="Default for new tasks"
            value={settings.agents[0]}
            onChange={(event) => void change((current) => ({ ...current, agents: movedToFront(current.agents, event.target.value as AgentKind) }))}
          >
            {connected.map((kind) => (
              <option key={kind} value={kind}>
                {agentLabels[kind]}
              </option>
            ))}
          </select>
        </SettingRow>
      )}
      <div className="mt-4 grid grid-cols-2 gap-2">
        {presets.map((preset) => (
          <button
            key={preset.id}
            type="button"
            className="flex h-16 items-center gap-3 rounded-[var(--radius-lg)] border border-border px-4 text-left hover:bg-hover"
            onClick={() => setEditing({ provider: newProvider(preset), saved: false })}
          >
            {preset.id === "custom" ? <Icon name="plus" size={20} /> : <AgentLogo kind="api" size={20} preset={preset.id} />}
            <span className="font-semibold">{preset.name}</span>
          </button>
        ))}
      </div>
      <AlertLine text={error} />
    </div>
  );
}
