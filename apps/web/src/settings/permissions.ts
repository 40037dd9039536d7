// What the Permissions page does to the permission settings: every change gives a new record that
// differs only in the scope (or, for a move, the two scopes) concerned.

import type { Effect, PermissionKind, PermissionRule, PermissionSettings, RuleScope, ScopeRules, Settings } from "../ipc/types";
import { scopeName } from "../transcript/approvals";

export const effectLabels: Record<Effect, string> = { allow: "Allow", ask: "Ask", deny: "Deny" };
export const effects: readonly Effect[] = ["allow", "ask", "deny"];

/** The kinds of rule the page lists; rules of other kinds are kept, counted and moved but not shown. */
export const ruleKinds: readonly { kind: PermissionKind; label: string; placeholder: string }[] = [{ kind: "command", label: "Run commands", placeholder: "git status" }];

const empty: ScopeRules = { defaults: {}, rules: [] };

export function scopeRules(permissions: PermissionSettings, scope: RuleScope): ScopeRules {
  if (scope.type === "everywhere") return permissions.everywhere;
  if (scope.type === "chats") return permissions.chats;
  return permissions.projects[scope.projectId] ?? empty;
}

export function withScope(permissions: PermissionSettings, scope: RuleScope, change: (rules: ScopeRules) => ScopeRules): PermissionSettings {
  const next = change(scopeRules(permissions, scope));
  if (scope.type === "everywhere") return { ...permissions, everywhere: next };
  if (scope.type === "chats") return { ...permissions, chats: next };
  return { ...permissions, projects: { ...permissions.projects, [scope.projectId]: next } };
}

export const sameScope = (a: RuleScope, b: RuleScope) => a.type === b.type && (a.type !== "project" || a.projectId === (b as { projectId: string }).projectId);
export const scopeKey = (scope: RuleScope) => (scope.type === "project" ? `project:${scope.projectId}` : scope.type);

export interface ScopeEntry {
  scope: RuleScope;
  name: string;
  /** Every rule of the scope, of any kind. */
  count: number;
}

/** Everywhere, Chats, then one scope per project in the order of the settings' projects. */
export function scopeNames(projects: Settings["projects"]): { scope: RuleScope; name: string }[] {
  const scopes: RuleScope[] = [{ type: "everywhere" }, { type: "chats" }, ...projects.map((project) => ({ type: "project" as const, projectId: project.id }))];
  return scopes.map((scope) => ({ scope, name: scopeName(scope, projects) }));
}

/** The scopes with their number of rules of every kind. */
export function scopeList(settings: Pick<Settings, "permissions" | "projects">): ScopeEntry[] {
  return scopeNames(settings.projects).map((entry) => ({ ...entry, count: scopeRules(settings.permissions, entry.scope).rules.length }));
}

/**
 * The starting rules, less those the person has a rule of their own for (same kind and pattern), then
 * the person's own rules in their order. A rule is the person's own when its id is no starting rule's.
 */
export function restoreDefaultRules(current: readonly PermissionRule[], defaults: readonly PermissionRule[]): PermissionRule[] {
  const defaultIds = new Set(defaults.map((rule) => rule.id));
  const own = current.filter((rule) => !defaultIds.has(rule.id));
  const shadowed = (rule: PermissionRule) => own.some((mine) => mine.kind === rule.kind && mine.pattern.trim() === rule.pattern);
  return [...defaults.filter((rule) => !shadowed(rule)), ...own];
}

/** Whether restoring the starting rules would change the list. */
export function defaultRulesDiffer(current: readonly PermissionRule[], defaults: readonly PermissionRule[]): boolean {
  const restored = restoreDefaultRules(current, defaults);
  if (restored.length !== current.length) return true;
  return restored.some(
    (rule) => !current.some((held) => held.id === rule.id && held.kind === rule.kind && held.pattern === rule.pattern && held.effect === rule.effect),
  );
}

/** Takes a rule out of one scope and appends it to another's rules. */
export function moveRule(permissions: PermissionSettings, from: RuleScope, to: RuleScope, ruleId: string): PermissionSettings {
  const rule = scopeRules(permissions, from).rules.find((held) => held.id === ruleId);
  if (!rule || sameScope(from, to)) return permissions;
  const taken = withScope(permissions, from, (set) => ({ ...set, rules: set.rules.filter((held) => held.id !== ruleId) }));
  return withScope(taken, to, (set) => ({ ...set, rules: [...set.rules, rule] }));
}

/** Appends an allowing rule; a blank pattern adds nothing. */
export function addRule(permissions: PermissionSettings, scope: RuleScope, kind: PermissionKind, pattern: string, id: string): PermissionSettings {
  const trimmed = pattern.trim();
  if (trimmed === "") return permissions;
  return withScope(permissions, scope, (set) => ({ ...set, rules: [...set.rules, { id, kind, pattern: trimmed, effect: "allow" }] }));
}

/** Changes one rule of a scope. */
export function changeRule(permissions: PermissionSettings, scope: RuleScope, ruleId: string, change: Partial<Pick<PermissionRule, "pattern" | "effect">>): PermissionSettings {
  return withScope(permissions, scope, (set) => ({ ...set, rules: set.rules.map((rule) => (rule.id === ruleId ? { ...rule, ...change } : rule)) }));
}

/** A new pattern for a rule: trimmed; a blank one keeps the old. */
export function editPattern(permissions: PermissionSettings, scope: RuleScope, ruleId: string, text: string): PermissionSettings {
  const trimmed = text.trim();
  return trimmed === "" ? permissions : changeRule(permissions, scope, ruleId, { pattern: trimmed });
}

export function deleteRule(permissions: PermissionSettings, scope: RuleScope, ruleId: string): PermissionSettings {
  return withScope(permissions, scope, (set) => ({ ...set, rules: set.rules.filter((rule) => rule.id !== ruleId) }));
}

/** Sets a scope's default for a kind; none removes it, so the scope inherits. */
export function setDefault(permissions: PermissionSettings, scope: RuleScope, kind: PermissionKind, effect: Effect | null): PermissionSettings {
  return withScope(permissions, scope, (set) => {
    const { [kind]: _, ...rest } = set.defaults;
    return { ...set, defaults: effect === null ? rest : { ...rest, [kind]: effect } };
  });
}

/** The inherit choice of a scope below Everywhere: "Inherit · " and Everywhere's default, "Ask" when none. */
export function inheritLabel(permissions: PermissionSettings, kind: PermissionKind): string {
  return `Inherit · ${effectLabels[permissions.everywhere.defaults[kind] ?? "ask"]}`;
}

export function computerUseOn(settings: Pick<Settings, "computerUse" | "permissions">): boolean {
  return settings.computerUse && settings.permissions.everywhere.defaults.screen === "allow";
}

/** Turning computer use on lets the screen tools run everywhere; off takes only that default away. */
export function withComputerUse(settings: Settings, on: boolean): Settings {
  return { ...settings, computerUse: on, permissions: setDefault(settings.permissions, { type: "everywhere" }, "screen", on ? "allow" : null) };
}
