// The Agents section: the person's custom agent definitions, found by name, and new ones made as files
// that open in the person's editor.

import { useState, useSyncExternalStore } from "react";
import { commands } from "../ipc";
import { useCustomAgents } from "../ipc/agents";
import { currentSigils, subscribeSigils } from "../composer/sigils";
import { errorText } from "../shared/format";
import { Icon } from "../workspace/icons";
import { AlertLine, FilterPill, inputClass, LetterAvatar, SettingRow } from "./blocks";
import { nothingShown, shownAgents } from "./catalog";

const example = [
  "agents/",
  "├── dev-engineer.md",
  "└── doc-scout.md",
  "",
  "dev-engineer.md",
  "---",
  "name: DevEngineer",
  "description: Senior developer: plans, implements features and fixes with explicit risk control",
  "mode: primary",
  "model: claude-sonnet-5-5",
  "---",
  "You are DevEngineer. Plan before you change anything…",
].join("\n");

export function useSigils() {
  return useSyncExternalStore(subscribeSigils, currentSigils);
}

export function AgentsPage() {
  const view = useCustomAgents();
  const sigil = useSigils().agents;
  const [primaryOnly, setPrimaryOnly] = useState(false);
  const [search, setSearch] = useState("");
  const [draft, setDraft] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const shown = shownAgents(view.agents, primaryOnly, search);
  const primaries = view.agents.filter((agent) => agent.primary).length;

  const create = async () => {
    const name = draft?.trim();
    if (!name || creating) return;
    setCreating(true);
    setError(null);
    try {
      await commands.createAgent(name);
      setDraft(null);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setCreating(false);
    }
  };

  const edit = async (path: string) => {
    setError(null);
    try {
      await commands.openAgent(path, null);
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <FilterPill active={!primaryOnly} onClick={() => setPrimaryOnly(false)}>
          All {view.agents.length}
        </FilterPill>
        <FilterPill active={primaryOnly} onClick={() => setPrimaryOnly((held) => !held)}>
          Primary {primaries}
        </FilterPill>
        <input
          className={inputClass}
          style={{ width: 208 }}
          aria-label="Search agents"
          placeholder="Search agents"
          spellCheck={false}
          value={search}
          onChange={(event) => setSearch(event.target.value)}
        />
        <span className="flex-1" />
        <button type="button" className="btn" onClick={() => setDraft("")}>
          <Icon name="plus" />
          New agent
        </button>
      </div>
      <div className="flex flex-col divide-y divide-border rounded-[var(--radius)] border border-border">
        {draft !== null && (
          <form
            className="flex items-center gap-2 px-3 py-2"
            onSubmit={(event) => {
              event.preventDefault();
              void create();
            }}
          >
            <LetterAvatar name={draft} size={24} />
            <input
              className={`${inputClass} mono flex-1`}
              aria-label="New agent's name"
              placeholder="agent-name"
              spellCheck={false}
              autoFocus
              value={draft}
              onChange={(event) => setDraft(event.target.value)}
              onKeyDown={(event) => {
                if (event.key !== "Escape") return;
                event.preventDefault();
                event.stopPropagation();
                setDraft(null);
              }}
            />
            <button type="submit" className="btn btn-primary" disabled={draft.trim() === "" || creating}>
              Create
            </button>
            <button type="button" className="btn-icon" aria-label="Cancel" title="Cancel" onClick={() => setDraft(null)}>
              <Icon name="x" />
            </button>
          </form>
        )}
        {shown.map((agent) => (
          <div key={agent.path} className="flex items-center gap-2 px-3 py-2">
            <LetterAvatar name={agent.name} size={24} />
            <span className="shrink-0 font-semibold" title={agent.title ?? undefined}>
              {sigil}
              {agent.name}
            </span>
            {agent.primary && (
              <span className="badge" title="Stays the chat's agent once summoned">
                Primary
              </span>
            )}
            <span className="min-w-0 flex-1 truncate text-[length:var(--fs-sm)] text-fg-muted" title={agent.description ?? undefined}>
              {agent.description}
            </span>
            {agent.model && (
              <span className="mono max-w-[180px] truncate text-[length:var(--fs-xs)] text-fg-muted" title={agent.model}>
                {agent.model}
              </span>
            )}
            <button type="button" className="btn" aria-label={`Edit ${agent.name}`} onClick={() => void edit(agent.path)}>
              Edit
            </button>
          </div>
        ))}
        {shown.length === 0 && draft === null && (
          <p className="px-3 py-4 text-center text-fg-muted">{nothingShown(search, primaryOnly ? "No primary agents" : "", "No agents")}</p>
        )}
      </div>
      <AlertLine text={error} />
      <SettingRow title="Folder" description={view.dir} />
      <SettingRow title="In a project" description=".quorbelin/agents" />
      <span className="mt-2 font-semibold">Example</span>
      <pre className="mono overflow-x-auto rounded-[var(--radius)] border border-border bg-panel p-3 text-[length:var(--fs-xs)]">{example}</pre>
    </div>
  );
}
