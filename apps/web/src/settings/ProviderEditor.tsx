// The form that adds or changes one model API provider of the built-in agent. The engine keeps the key
// and the header values: a typed key lives only in this form's state until it is sent with a save or a
// model list request, and neither the key nor a stored header value is ever shown back.

import { useState } from "react";
import { commands } from "../ipc";
import type { ApiProvider } from "../ipc/types";
import { AgentLogo } from "../shared/AgentLogo";
import { errorText } from "../shared/format";
import { Spinner } from "../shared/Spinner";
import { Icon } from "../workspace/icons";
import { AlertLine, inputClass } from "./blocks";
import {
  filterModels,
  keyChange,
  keyEnvPlaceholder,
  logoSize,
  modelFieldInput,
  NOT_AN_IMAGE,
  sentHeaders,
  shownHeaders,
  withModel,
  withModelChecked,
} from "./providers";

export interface ProviderEditorProps {
  provider: ApiProvider;
  /** The engine keeps a key for a provider with this id. */
  keySaved: boolean;
  /** Closes the form; the page reads the providers again. */
  onDone: () => void;
}

function readDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error(NOT_AN_IMAGE));
    reader.readAsDataURL(file);
  });
}

/** The picture in the file drawn at most 128 pixels on its longer side, as a PNG data URL. */
export async function logoFromFile(file: File): Promise<string> {
  const image = new Image();
  try {
    image.src = await readDataUrl(file);
    await image.decode();
  } catch {
    throw new Error(NOT_AN_IMAGE);
  }
  const size = logoSize(image.naturalWidth, image.naturalHeight);
  const canvas = document.createElement("canvas");
  canvas.width = size.width;
  canvas.height = size.height;
  const context = canvas.getContext("2d");
  if (!context) throw new Error(NOT_AN_IMAGE);
  context.drawImage(image, 0, 0, size.width, size.height);
  return canvas.toDataURL("image/png");
}

function EyeIcon({ crossed }: { crossed: boolean }) {
  return (
    <svg width={14} height={14} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" aria-hidden="true">
      <path d="M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z" />
      <circle cx="12" cy="12" r="3" />
      {crossed && <path d="M4 4l16 16" />}
    </svg>
  );
}

/** Asks for one picture file with the web view's own file chooser; its bytes never pass through the engine. */
function chooseImageFile(): Promise<File | null> {
  return new Promise((resolve) => {
    const input = document.createElement("input");
    input.type = "file";
    input.accept = "image/*";
    input.addEventListener("change", () => resolve(input.files?.[0] ?? null), { once: true });
    input.addEventListener("cancel", () => resolve(null), { once: true });
    input.click();
  });
}

function LogoChooser({ logo, onChange, onError }: { logo: string | null; onChange: (logo: string | null) => void; onError: (text: string | null) => void }) {
  const label = logo ? "Change logo" : "Choose logo";
  const choose = async () => {
    const file = await chooseImageFile();
    if (!file) return;
    onError(null);
    logoFromFile(file).then(onChange, () => onError(NOT_AN_IMAGE));
  };
  return (
    <div className="group relative shrink-0">
      <button
        type="button"
        className="flex h-8 w-8 items-center justify-center overflow-hidden rounded-[var(--radius)] border border-dashed border-border-strong text-fg-muted hover:bg-hover"
        aria-label={label}
        title={label}
        onClick={() => void choose()}
      >
        {logo ? <img src={logo} alt="" className="h-full w-full object-contain" /> : <Icon name="image" size={16} />}
      </button>
      {logo && (
        <button
          type="button"
          className="absolute -top-1.5 -right-1.5 flex h-4 w-4 items-center justify-center rounded-full border border-border bg-editor opacity-0 group-hover:opacity-100 focus-visible:opacity-100"
          aria-label="Remove logo"
          title="Remove logo"
          onClick={() => onChange(null)}
        >
          <Icon name="x" size={10} />
        </button>
      )}
    </div>
  );
}

export function ProviderEditor({ provider, keySaved, onDone }: ProviderEditorProps) {
  const [draft, setDraft] = useState<ApiProvider>(() => ({ ...provider, headers: shownHeaders(provider.headers) }));
  const [typedKey, setTypedKey] = useState("");
  const [showKey, setShowKey] = useState(false);
  const [removeKey, setRemoveKey] = useState(false);
  const [useEnv, setUseEnv] = useState(provider.keyEnv !== null);
  const [envName, setEnvName] = useState(provider.keyEnv ?? "");
  const [headersOpen, setHeadersOpen] = useState(provider.headers.length > 0);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [armed, setArmed] = useState(false);
  const [modelText, setModelText] = useState("");
  const [fetched, setFetched] = useState<string[] | null>(null);
  const [fetching, setFetching] = useState(false);
  const [fetchError, setFetchError] = useState<string | null>(null);
  const [search, setSearch] = useState("");

  const existing = provider.id !== "";
  const edit = (fields: Partial<ApiProvider>) => setDraft((held) => ({ ...held, ...fields }));
  const ready = draft.name.trim() !== "" && draft.baseUrl.trim() !== "";

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      await commands.saveApiProvider(
        { ...draft, headers: sentHeaders(draft.headers), keyEnv: useEnv ? envName : null },
        keyChange({ useEnv, saved: keySaved, remove: removeKey, typed: typedKey }),
      );
      onDone();
    } catch (failure) {
      setError(errorText(failure));
      setSaving(false);
    }
  };

  const remove = async () => {
    if (!armed) {
      setArmed(true);
      return;
    }
    setSaving(true);
    setError(null);
    try {
      await commands.removeApiProvider(draft.id);
      onDone();
    } catch (failure) {
      setError(errorText(failure));
      setSaving(false);
    }
  };

  const fetchModels = async () => {
    setFetching(true);
    setFetchError(null);
    const key = typedKey.trim();
    const variable = envName.trim();
    try {
      const models = await commands.fetchApiModels({
        baseUrl: draft.baseUrl,
        headers: sentHeaders(draft.headers),
        ...(!useEnv && key !== "" ? { key } : {}),
        ...(useEnv && variable !== "" ? { keyEnv: variable } : {}),
        ...(existing ? { providerId: draft.id } : {}),
      });
      setFetched(models.map((model) => model.id));
    } catch (failure) {
      setFetchError(errorText(failure));
      setFetched(null);
    } finally {
      setFetching(false);
    }
  };

  const addTyped = () => {
    edit({ models: withModel(draft.models, modelText) });
    setModelText("");
  };

  const keyPlaceholder = removeKey
    ? "Key will be removed"
    : keySaved
      ? draft.keyStore === "file"
        ? "Saved in Quorbelin's config folder"
        : "Saved in the system keychain"
      : "sk-… as the service gave it";

  const shownModels = fetched === null ? [] : filterModels(fetched, search);

  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center gap-3">
        {draft.preset === "custom" ? (
          <LogoChooser logo={draft.logo} onChange={(logo) => edit({ logo })} onError={setError} />
        ) : (
          <AgentLogo kind="api" size={32} preset={draft.preset} />
        )}
        <span className="text-[length:var(--fs-lg)] font-semibold">{draft.name.trim() === "" ? "New provider" : draft.name}</span>
      </div>

      <div className="grid grid-cols-2 gap-3">
        <label className="flex flex-col gap-1 text-[length:var(--fs-sm)]">
          Name
          <input className={inputClass} spellCheck={false} autoFocus={provider.name === ""} value={draft.name} onChange={(event) => edit({ name: event.target.value })} />
        </label>
        <label className="flex flex-col gap-1 text-[length:var(--fs-sm)]">
          Base URL
          <input className={inputClass} spellCheck={false} placeholder="https://api.example.com/v1" value={draft.baseUrl} onChange={(event) => edit({ baseUrl: event.target.value })} />
        </label>
      </div>

      <div className="flex flex-col gap-1">
        <div className="flex items-center text-[length:var(--fs-sm)]">
          <span className="flex-1">{useEnv ? "Environment variable" : "API key"}</span>
          <button type="button" className="link text-[length:var(--fs-sm)]" onClick={() => setUseEnv((held) => !held)}>
            {useEnv ? "Enter a key instead" : "Use an environment variable"}
          </button>
        </div>
        {useEnv ? (
          <input
            className={`${inputClass} mono`}
            aria-label="API key environment variable"
            spellCheck={false}
            placeholder={keyEnvPlaceholder(draft.preset)}
            value={envName}
            onChange={(event) => setEnvName(event.target.value)}
          />
        ) : (
          <div className="flex items-center gap-2">
            <input
              className={inputClass}
              type={showKey ? "text" : "password"}
              aria-label="API key"
              autoComplete="off"
              spellCheck={false}
              autoFocus={provider.name !== "" && !keySaved}
              placeholder={keyPlaceholder}
              value={typedKey}
              onChange={(event) => {
                setTypedKey(event.target.value);
                setRemoveKey(false);
              }}
            />
            <button type="button" className="btn-icon" title={showKey ? "Hide key" : "Show key"} aria-label={showKey ? "Hide key" : "Show key"} aria-pressed={showKey} onClick={() => setShowKey((held) => !held)}>
              <EyeIcon crossed={showKey} />
            </button>
            {keySaved && typedKey === "" && (
              <button type="button" className="btn-icon" title="Remove the saved key" aria-label="Remove the saved key" aria-pressed={removeKey} onClick={() => setRemoveKey((held) => !held)}>
                <Icon name="trash" size={14} />
              </button>
            )}
          </div>
        )}
      </div>

      <div className="flex flex-col gap-1">
        <div className="flex items-center text-[length:var(--fs-sm)]">
          <span className="flex-1">Models</span>
          <button type="button" className="btn" disabled={fetching || draft.baseUrl.trim() === ""} onClick={fetchModels}>
            {fetching && <Spinner size={12} />}
            {fetched === null ? "Fetch models" : "Refresh list"}
          </button>
        </div>
        <div className="input flex h-auto min-h-[28px] flex-wrap items-center gap-1 py-1">
          {draft.models.map((model) => (
            <span key={model.id} className="badge mono" data-testid="model-chip">
              {model.id}
              <button type="button" aria-label={`Remove ${model.id}`} onClick={() => edit({ models: draft.models.filter((held) => held.id !== model.id) })}>
                <Icon name="x" size={10} />
              </button>
            </span>
          ))}
          <input
            className="min-w-[120px] flex-1 bg-transparent outline-none"
            aria-label="Add model id"
            spellCheck={false}
            placeholder={draft.models.length === 0 ? "Add a model id, then Enter" : "Add a model"}
            value={modelText}
            onChange={(event) => {
              const next = modelFieldInput(draft.models, event.target.value);
              if (next.models.length !== draft.models.length) edit({ models: next.models });
              setModelText(next.text);
            }}
            onKeyDown={(event) => {
              if (event.key === "Enter") {
                event.preventDefault();
                addTyped();
              } else if (event.key === "Backspace" && modelText === "" && draft.models.length > 0) {
                edit({ models: draft.models.slice(0, -1) });
              }
            }}
            onBlur={addTyped}
          />
        </div>
        <AlertLine text={fetchError} />
        {fetched !== null && (
          <div className="flex flex-col gap-1">
            {fetched.length > 8 && (
              <input className={inputClass} aria-label="Search models" spellCheck={false} placeholder={`Search ${fetched.length} models`} value={search} onChange={(event) => setSearch(event.target.value)} />
            )}
            <div className="flex max-h-[180px] flex-col overflow-y-auto rounded-[var(--radius)] border border-border" data-testid="fetched-models">
              {shownModels.length === 0 && <span className="px-2 py-1 text-[length:var(--fs-sm)] text-fg-muted">No models</span>}
              {shownModels.map((id) => (
                <label key={id} className="flex items-center gap-2 px-2 py-1 text-[length:var(--fs-sm)] hover:bg-hover">
                  <input type="checkbox" checked={draft.models.some((model) => model.id === id)} onChange={(event) => edit({ models: withModelChecked(draft.models, id, event.target.checked) })} />
                  <span className="mono">{id}</span>
                </label>
              ))}
            </div>
          </div>
        )}
      </div>

      <div className="flex flex-col gap-1">
        <button type="button" className="flex items-center gap-1 self-start text-[length:var(--fs-sm)]" aria-expanded={headersOpen} onClick={() => setHeadersOpen((held) => !held)}>
          <span className={headersOpen ? "" : "-rotate-90"}>
            <Icon name="caret" size={12} />
          </span>
          Headers
        </button>
        {headersOpen && (
          <div className="flex flex-col gap-1">
            {draft.headers.map((header, at) => (
              <div key={at} className="flex items-center gap-2">
                <input
                  className={`${inputClass} mono`}
                  aria-label={`Header ${at + 1} name`}
                  placeholder="Header"
                  spellCheck={false}
                  value={header.name}
                  onChange={(event) => edit({ headers: draft.headers.map((held, index) => (index === at ? { ...held, name: event.target.value } : held)) })}
                />
                <input
                  className={`${inputClass} mono`}
                  aria-label={`Header ${at + 1} value`}
                  placeholder="Value"
                  spellCheck={false}
                  autoComplete="off"
                  value={header.value}
                  onChange={(event) => edit({ headers: draft.headers.map((held, index) => (index === at ? { ...held, value: event.target.value } : held)) })}
                />
                <button
                  type="button"
                  className="btn-icon shrink-0"
                  aria-label={`Remove header ${header.name.trim() || at + 1}`}
                  onClick={() => edit({ headers: draft.headers.filter((_, index) => index !== at) })}
                >
                  <Icon name="x" size={12} />
                </button>
              </div>
            ))}
            <button type="button" className="btn self-start" onClick={() => edit({ headers: [...draft.headers, { name: "", value: "" }] })}>
              Add header
            </button>
          </div>
        )}
      </div>

      <AlertLine text={error} />

      <div className="flex items-center gap-2">
        <button type="button" className="btn btn-primary" disabled={saving || !ready} onClick={save}>
          {saving ? "Saving…" : "Save"}
        </button>
        <button type="button" className="btn" disabled={saving} onClick={onDone}>
          Cancel
        </button>
        <div className="flex-1" />
        {existing && (
          <button type="button" className={`btn ${armed ? "border-danger bg-[var(--danger-soft)] text-danger" : ""}`} disabled={saving} onClick={remove}>
            {armed ? "Remove provider and key" : "Remove"}
          </button>
        )}
      </div>
    </div>
  );
}
