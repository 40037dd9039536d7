// The rules of the Providers page and the API provider editor, kept apart from the screens so that each
// is a plain function: the provider presets and summaries, how `agents` follows the providers, the key
// change a save sends, the model chips, the masked header values and the logo's stored size.

import type { AgentKind, ApiModel, ApiProvider, Header, KeyChange, ProviderView } from "../ipc/types";

export interface Preset {
  id: string;
  name: string;
  baseUrl: string;
  models: readonly string[];
}

/** The model services offered for a new provider, in the order the page shows them. */
export const presets: readonly Preset[] = [
  { id: "deepseek", name: "DeepSeek", baseUrl: "https://api.deepseek.com/v1", models: [] },
  { id: "custom", name: "Custom", baseUrl: "", models: [] },
];

/** A provider not saved yet, made from a preset: the engine gives it its id on the first save. */
export function newProvider(preset: Preset): ApiProvider {
  return {
    id: "",
    name: preset.id === "custom" ? "" : preset.name,
    preset: preset.id,
    baseUrl: preset.baseUrl,
    enabled: true,
    models: preset.models.map((id) => ({ id, name: null })),
    headers: [],
    keyEnv: null,
    keyStore: null,
    logo: null,
    systemPrompt: "",
  };
}

/** The record a save sends back for a listed provider: the view without what only the engine decides. */
export function providerOf(view: ProviderView): ApiProvider {
  const { hasKey: _, ...provider } = view;
  return provider;
}

/** Whether a key of the provider's own is kept by the engine (not one read from a variable). */
export function keySaved(provider: Pick<ApiProvider, "keyStore">): boolean {
  return provider.keyStore !== null;
}

/** A provider's models and where its key comes from, in one line. */
export function providerSummary(provider: Pick<ApiProvider, "models" | "keyEnv" | "keyStore">): string {
  const { models } = provider;
  const modelsPart =
    models.length === 0 ? "No models" : models.length <= 2 ? models.map((model) => model.name || model.id).join(", ") : `${models.length} models`;
  let keyPart = "no key";
  if (provider.keyEnv) keyPart = `key from $${provider.keyEnv}`;
  else if (provider.keyStore === "keychain") keyPart = "key in system keychain";
  else if (provider.keyStore === "file") keyPart = "key in Quorbelin's config folder";
  return `${modelsPart} · ${keyPart}`;
}

/**
 * `agents` with the built-in agent in step with the providers: "api" belongs there exactly when some
 * provider is on and has a model. Null when the list already agrees, so that nothing is written.
 */
export function agentsInStep(agents: readonly AgentKind[], providers: readonly ProviderView[]): AgentKind[] | null {
  const usable = providers.some((provider) => provider.enabled && provider.models.length > 0);
  const listed = agents.includes("api");
  if (usable === listed) return null;
  return usable ? [...agents, "api"] : agents.filter((kind) => kind !== "api");
}

/** `agents` with the kind connected (added at the end) or not. */
export function withConnected(agents: readonly AgentKind[], kind: AgentKind, on: boolean): AgentKind[] {
  const others = agents.filter((held) => held !== kind);
  return on ? [...others, kind] : others;
}

/** `agents` with the chosen one first, the others in their order: the first is the default for new tasks. */
export function movedToFront(agents: readonly AgentKind[], kind: AgentKind): AgentKind[] {
  return [kind, ...agents.filter((held) => held !== kind)];
}

/** The extra system prompts with the kind's text set, or its entry gone when the text is only blanks. */
export function withSystemPrompt(prompts: Partial<Record<AgentKind, string>>, kind: AgentKind, text: string): Partial<Record<AgentKind, string>> {
  const { [kind]: _, ...rest } = prompts;
  return text.trim() === "" ? rest : { ...rest, [kind]: text };
}

export interface KeyState {
  /** The key is read from an environment variable. */
  useEnv: boolean;
  /** The engine keeps a key for this provider. */
  saved: boolean;
  /** The person asked for the saved key to be removed. */
  remove: boolean;
  /** What is typed in the key field. */
  typed: string;
}

/** What a save does with the provider's stored key. */
export function keyChange({ useEnv, saved, remove, typed }: KeyState): KeyChange {
  if (useEnv) return saved ? { action: "clear" } : { action: "keep" };
  if (remove) return { action: "clear" };
  if (typed.trim() !== "") return { action: "set", key: typed };
  return { action: "keep" };
}

/** The placeholder of the variable-name field: "DEEPSEEK_API_KEY" for DeepSeek, "API_API_KEY" for a custom one. */
export function keyEnvPlaceholder(preset: string): string {
  const stem = preset === "custom" ? "API" : preset.toUpperCase().replaceAll("-", "_");
  return `${stem}_API_KEY`;
}

/** The model list with the typed id added, unless it is empty or listed already. */
export function withModel(models: readonly ApiModel[], typed: string): ApiModel[] {
  const id = typed.trim();
  if (id === "" || models.some((model) => model.id === id)) return [...models];
  return [...models, { id, name: null }];
}

/**
 * The model field after its text changed: every id before the last comma joins the list, the text after
 * it stays in the field. Typing "a,b" adds "a" and leaves "b".
 */
export function modelFieldInput(models: readonly ApiModel[], text: string): { models: ApiModel[]; text: string } {
  const cut = text.lastIndexOf(",");
  if (cut === -1) return { models: [...models], text };
  const added = text.slice(0, cut).split(",").reduce<ApiModel[]>(withModel, [...models]);
  return { models: added, text: text.slice(cut + 1) };
}

/** The models with the id added or taken away, as a checkbox of the fetched list asks. */
export function withModelChecked(models: readonly ApiModel[], id: string, checked: boolean): ApiModel[] {
  if (!checked) return models.filter((model) => model.id !== id);
  return models.some((model) => model.id === id) ? [...models] : [...models, { id, name: null }];
}

/** The fetched model ids the search leaves, compared without regard to case. */
export function filterModels(ids: readonly string[], search: string): string[] {
  const wanted = search.trim().toLowerCase();
  return wanted === "" ? [...ids] : ids.filter((id) => id.toLowerCase().includes(wanted));
}

/** How a header value the engine keeps, and never sends to the page, is shown. */
export const HIDDEN_VALUE = "••••••";

/** The headers as the editor shows them: the engine answers names only, so each stored value is masked. */
export function shownHeaders(headers: readonly Header[]): Header[] {
  return headers.map((header) => ({ name: header.name, value: header.value === "" && header.name.trim() !== "" ? HIDDEN_VALUE : header.value }));
}

/** The headers as a save sends them: an untouched hidden value goes back empty, which keeps the stored one. */
export function sentHeaders(headers: readonly Header[]): Header[] {
  return headers.map((header) => ({ name: header.name, value: header.value === HIDDEN_VALUE ? "" : header.value }));
}

export const LOGO_SIDE = 128;

/**
 * The size a chosen logo is stored at: its longer side at most 128 pixels, never enlarged, each side at
 * least one pixel. A picture that reports no size (some SVG files) counts as 128 by 128.
 */
export function logoSize(width: number, height: number): { width: number; height: number } {
  if (!(width > 0) || !(height > 0)) return { width: LOGO_SIDE, height: LOGO_SIDE };
  const scale = Math.min(1, LOGO_SIDE / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

export const NOT_AN_IMAGE = "That file is not an image Quorbelin can read";
