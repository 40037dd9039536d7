// The symbols that start chips in the composer (files, skills, agents, commands), the person's choice
// kept in browser storage. Chips and their Markdown always use the default symbols, so what agents
// receive does not depend on the choice.

export type SigilKind = "files" | "skills" | "agents" | "commands";
export type Sigils = Record<SigilKind, string>;

export const sigilKinds: readonly SigilKind[] = ["files", "skills", "agents", "commands"];
export const defaultSigils: Sigils = { files: "@", skills: "$", agents: "&", commands: "/" };
export const sigilTitles: Record<SigilKind, string> = {
  files: "Mention a file or folder",
  skills: "Use a skill",
  agents: "Summon an agent",
  commands: "Run a command",
};

const storageKey = "quorbelinSigils";

/** Exactly one character that is no letter, digit or white space. */
export function validSigil(symbol: string): boolean {
  return Array.from(symbol).length === 1 && !/[\p{L}\p{N}\s]/u.test(symbol);
}

const allDifferent = (sigils: Sigils) => new Set(sigilKinds.map((kind) => sigils[kind])).size === sigilKinds.length;

export function loadSigils(storage: Pick<Storage, "getItem"> | null = globalThis.localStorage ?? null): Sigils {
  try {
    const parsed: unknown = JSON.parse(storage?.getItem(storageKey) ?? "{}");
    const loaded = { ...defaultSigils };
    if (parsed && typeof parsed === "object")
      for (const kind of sigilKinds) {
        const value = (parsed as Record<string, unknown>)[kind];
        if (typeof value === "string" && validSigil(value)) loaded[kind] = value;
      }
    return allDifferent(loaded) ? loaded : { ...defaultSigils };
  } catch {
    return { ...defaultSigils };
  }
}

let current: Sigils = loadSigils();
const listeners = new Set<() => void>();

function store(next: Sigils) {
  current = next;
  const changed = Object.fromEntries(sigilKinds.filter((kind) => next[kind] !== defaultSigils[kind]).map((kind) => [kind, next[kind]]));
  try {
    localStorage.setItem(storageKey, JSON.stringify(changed));
  } catch {
    // The choice holds for this page only.
  }
  for (const listener of listeners) listener();
}

export const currentSigils = (): Sigils => current;

export function subscribeSigils(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Why the symbol cannot serve the kind, or none. */
export function checkSigil(kind: SigilKind, symbol: string, sigils: Sigils = current): string | null {
  if (!validSigil(symbol)) return "Use a single symbol, such as # or !";
  const other = sigilKinds.find((k) => k !== kind && sigils[k] === symbol);
  return other ? `${symbol} already does: ${sigilTitles[other]}` : null;
}

export function setSigil(kind: SigilKind, symbol: string): void {
  if (checkSigil(kind, symbol) === null) store({ ...current, [kind]: symbol });
}

export function resetSigil(kind: SigilKind): void {
  const next = { ...current, [kind]: defaultSigils[kind] };
  store(allDifferent(next) ? next : { ...defaultSigils });
}

export function resetSigils(): void {
  store({ ...defaultSigils });
}

export function sigilKind(symbol: string): SigilKind | null {
  return sigilKinds.find((kind) => current[kind] === symbol) ?? null;
}
