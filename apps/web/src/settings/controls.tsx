// Controls the system pages share with the panel's output view: a log level menu and a model select.

import { useEffect, useState } from "react";
import { commands } from "../ipc";
import type { AgentKind, LogLevel, ModelOption } from "../ipc/types";
import { tokenCount } from "../shared/format";
import { PopupMenu } from "../shared/PopupMenu";
import { Icon } from "../workspace/icons";
import { Segmented } from "./blocks";
import { levelName, logLevels } from "./system";

export function LogLevelMenu({ label, level, onChange, up = false }: { label: string; level: LogLevel; onChange: (level: LogLevel) => void; up?: boolean }) {
  return (
    <PopupMenu
      label={`${label} log level`}
      up={up}
      alignEnd
      trigger={({ open, toggle }) => (
        <button type="button" className="btn" aria-label={`${label} log level: ${levelName(level)}`} aria-haspopup="menu" aria-expanded={open} onClick={toggle}>
          {levelName(level)}
          <Icon name="caret" size={12} />
        </button>
      )}
      content={(close) =>
        logLevels.map((entry) => (
          <button
            key={entry.value}
            type="button"
            role="menuitemradio"
            aria-checked={entry.value === level}
            className={`flex h-7 min-w-[140px] items-center px-3 text-left text-[length:var(--fs-sm)] hover:bg-hover ${entry.value === level ? "bg-selected-muted" : ""}`}
            onClick={() => {
              close();
              onChange(entry.value);
            }}
          >
            {entry.label}
          </button>
        ))
      }
    />
  );
}

export function ModelSelect({ kind, label, empty, value, onChange }: { kind: AgentKind; label: string; empty: string; value: string | null; onChange: (model: string | null) => void }) {
  const [models, setModels] = useState<ModelOption[]>([]);
  useEffect(() => {
    let live = true;
    commands.listModels(kind).then(
      (list) => live && setModels(list),
      () => live && setModels([]),
    );
    return () => {
      live = false;
    };
  }, [kind]);
  return (
    <select className="input w-[200px] text-[length:var(--fs-sm)]" aria-label={label} value={value ?? ""} onChange={(event) => onChange(event.target.value || null)}>
      <option value="">{empty}</option>
      {models
        .filter((model): model is ModelOption & { id: string } => model.id !== null)
        .map((model) => (
          <option key={model.id} value={model.id}>
            {model.label}
          </option>
        ))}
    </select>
  );
}

export function TokenChoice({ label, value, levels, zero, onChange }: { label: string; value: number; levels: readonly number[]; zero?: string; onChange: (tokens: number) => void }) {
  return (
    <Segmented
      label={label}
      value={String(value)}
      options={levels.map((tokens) => ({ value: String(tokens), label: tokens === 0 && zero ? zero : tokenCount(tokens) }))}
      onChange={(chosen) => onChange(Number(chosen))}
    />
  );
}
