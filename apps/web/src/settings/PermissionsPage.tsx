// The Permissions section: for each rule scope the default of each kind and the command rules, the
// starting rules put back, and the switch that gives Quorbelin's own agent its screen tools.

import { memo, useEffect, useMemo, useRef, useState } from "react";
import { commands } from "../ipc";
import type { Effect, PermissionKind, PermissionRule, PermissionSettings, RuleScope } from "../ipc/types";
import { useStableCallbacks } from "../shared/hooks";
import { PopupMenu } from "../shared/PopupMenu";
import { useRowWindow } from "../shared/windowing";
import { Icon } from "../workspace/icons";
import { AlertLine, inputClass, Segmented, SettingRow, Switch, TextField } from "./blocks";
import { useSettingsChange } from "./GeneralPage";
import { SettingsIcon } from "./icons";
import {
  addRule,
  changeRule,
  computerUseOn,
  defaultRulesDiffer,
  deleteRule,
  editPattern,
  effectLabels,
  effects,
  inheritLabel,
  moveRule,
  restoreDefaultRules,
  ruleKinds,
  sameScope,
  scopeKey,
  scopeList,
  scopeNames,
  scopeRules,
  setDefault,
  withComputerUse,
  withScope,
} from "./permissions";
import type { SettingsPageProps } from "./SettingsDialog";

const effectChoices = effects.map((effect) => ({ value: effect, label: effectLabels[effect] }));
const menuItem = "flex h-7 w-full items-center gap-2 px-3 text-left text-[length:var(--fs-sm)] hover:bg-hover";

type RuleActions = {
  onPattern: (ruleId: string, text: string) => void;
  onEffect: (ruleId: string, effect: Effect) => void;
  onMove: (ruleId: string, scope: RuleScope) => void;
  onDelete: (ruleId: string) => void;
};

/** The height of a rule's row and the space between two rows. */
const RULE_HEIGHT = 36;
const RULE_PITCH = RULE_HEIGHT + 2;

// A scope can hold thousands of rules: a row draws again only when its own rule changes.
const RuleLine = memo(function RuleLine({
  rule,
  label,
  placeholder,
  picked,
  others,
  actions,
}: {
  rule: PermissionRule;
  label: string;
  placeholder: string;
  picked: boolean;
  others: readonly { scope: RuleScope; name: string }[];
  actions: RuleActions;
}) {
  const row = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (picked) row.current?.scrollIntoView({ block: "center" });
  }, [picked]);
  return (
    <div ref={row} data-rule-id={rule.id} data-picked={picked || undefined} style={{ height: RULE_HEIGHT }} className={`flex items-center gap-2 rounded-[var(--radius)] px-1 ${picked ? "bg-selected-muted" : ""}`}>
      <div className="min-w-0 flex-1">
        <TextField label={`${label} rule`} value={rule.pattern} placeholder={placeholder} mono width="full" onSave={(text) => actions.onPattern(rule.id, text)} />
      </div>
      <Segmented label={`What ${rule.pattern} gets`} value={rule.effect} options={effectChoices} onChange={(effect) => actions.onEffect(rule.id, effect)} />
      <PopupMenu
        label="Move to"
        alignEnd
        trigger={({ open, toggle }) => (
          <button type="button" className="btn-icon" title="Move to…" aria-label={`Move ${rule.pattern}`} aria-haspopup="menu" aria-expanded={open} onClick={toggle}>
            <SettingsIcon name="move" size={14} />
          </button>
        )}
        content={(close) =>
          others.map((other) => (
            <button
              key={scopeKey(other.scope)}
              type="button"
              role="menuitem"
              className={menuItem}
              onClick={() => {
                close();
                actions.onMove(rule.id, other.scope);
              }}
            >
              Move to {other.name}
            </button>
          ))
        }
      />
      <button type="button" className="btn-icon" title="Delete" aria-label={`Delete ${rule.pattern}`} onClick={() => actions.onDelete(rule.id)}>
        <Icon name="trash" />
      </button>
    </div>
  );
});

/**
 * The rules of one kind. Only the rows near the view are drawn, each at its place in a list as high as all
 * of them, so that a scope of thousands lays out and paints like a short one. The picked rule's row and
 * the row that last held the focus are drawn wherever they are: the first is scrolled to, and Tab goes on
 * from the second to its neighbours, which the scroll that follows the focus brings into the drawn range.
 * The last focused row stays drawn after the focus leaves the list, so that Shift+Tab out of it and Tab
 * back in returns to it, as in a list drawn whole, whenever the page gets to draw in between.
 */
function RuleList({
  rules,
  label,
  placeholder,
  pickedId,
  others,
  actions,
}: {
  rules: readonly PermissionRule[];
  label: string;
  placeholder: string;
  pickedId: string | null;
  others: readonly { scope: RuleScope; name: string }[];
  actions: RuleActions;
}) {
  const list = useRef<HTMLDivElement>(null);
  const { first, last } = useRowWindow(list, rules.length, RULE_PITCH);
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const shown: number[] = [];
  for (let index = first; index < last; index++) shown.push(index);
  for (const id of [pickedId, focusedId]) {
    const index = id === null ? -1 : rules.findIndex((rule) => rule.id === id);
    if (index >= 0 && (index < first || index >= last) && !shown.includes(index)) shown.push(index);
  }
  // The document's order is the order of the rows, which is the order Tab follows.
  shown.sort((a, b) => a - b);
  return (
    <div
      ref={list}
      className="relative"
      style={{ height: rules.length * RULE_PITCH - (rules.length > 0 ? RULE_PITCH - RULE_HEIGHT : 0) }}
      onFocus={(event) => setFocusedId((event.target as Element).closest<HTMLElement>("[data-rule-id]")?.dataset.ruleId ?? null)}
    >
      {shown.map((index) => {
        const rule = rules[index];
        return (
          <div key={rule.id} className="absolute inset-x-0" style={{ top: index * RULE_PITCH }}>
            <RuleLine rule={rule} label={label} placeholder={placeholder} picked={rule.id === pickedId} others={others} actions={actions} />
          </div>
        );
      })}
    </div>
  );
}

export function PermissionsPage({ settings, updateSettings, permissionsFocus }: SettingsPageProps) {
  const [error, change] = useSettingsChange(updateSettings);
  const [selected, setSelected] = useState<RuleScope>(permissionsFocus?.scope ?? { type: "everywhere" });
  const [defaults, setDefaults] = useState<PermissionRule[]>([]);
  const [kind, setKind] = useState<PermissionKind>(ruleKinds[0].kind);
  const [pattern, setPattern] = useState("");

  useEffect(() => {
    let live = true;
    commands.defaultPermissionRules().then(
      (rules) => live && setDefaults(rules),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const permissions = settings.permissions as PermissionSettings;
  const scopes = scopeList(settings);
  const current = scopes.find((entry) => sameScope(entry.scope, selected)) ?? { scope: selected, name: scopes[0].name, count: 0 };
  const rules = scopeRules(permissions, selected);
  const everywhere = selected.type === "everywhere";
  const canRestore = everywhere && defaultRulesDiffer(permissions.everywhere.rules, defaults);
  const pickedId = permissionsFocus && sameScope(permissionsFocus.scope, selected) ? permissionsFocus.ruleId : null;
  const selectedKey = scopeKey(selected);
  const projects = settings.projects;
  // Names only, so that a change of a rule count leaves the rows alone.
  const others = useMemo(() => scopeNames(projects).filter((entry) => scopeKey(entry.scope) !== selectedKey), [projects, selectedKey]);

  const permit = (edit: (held: PermissionSettings) => PermissionSettings) =>
    change((now) => ({ ...now, permissions: edit(now.permissions as PermissionSettings) }));
  const actions = useStableCallbacks<RuleActions>({
    onPattern: (ruleId, text) => permit((held) => editPattern(held, selected, ruleId, text)),
    onEffect: (ruleId, effect) => permit((held) => changeRule(held, selected, ruleId, { effect })),
    onMove: (ruleId, target) => permit((held) => moveRule(held, selected, target, ruleId)),
    onDelete: (ruleId) => permit((held) => deleteRule(held, selected, ruleId)),
  });
  const add = () => {
    if (pattern.trim() === "") return;
    const id = crypto.randomUUID();
    permit((held) => addRule(held, selected, kind, pattern, id));
    setPattern("");
  };

  return (
    <div className="flex flex-col">
      <div className="flex items-center gap-2 pb-2">
        <PopupMenu
          label="Rule scope"
          trigger={({ open, toggle }) => (
            <button type="button" className="btn" aria-label={`Rules for ${current.name}`} aria-haspopup="menu" aria-expanded={open} onClick={toggle}>
              {current.name}
              <Icon name="caret" size={12} />
            </button>
          )}
          content={(close) =>
            scopes.map((entry) => (
              <button
                key={scopeKey(entry.scope)}
                type="button"
                role="menuitemradio"
                aria-checked={sameScope(entry.scope, selected)}
                className={menuItem}
                onClick={() => {
                  close();
                  setSelected(entry.scope);
                }}
              >
                <span className="flex-1">{entry.name}</span>
                {entry.count > 0 && <span className="text-fg-muted tabular-nums">{entry.count}</span>}
              </button>
            ))
          }
        />
        <span className="flex-1" />
        {everywhere && (
          <button
            type="button"
            className="btn"
            disabled={!canRestore}
            title={canRestore ? undefined : "The starting rules are all in place"}
            onClick={() => permit((held) => withScope(held, { type: "everywhere" }, (set) => ({ ...set, rules: restoreDefaultRules(set.rules, defaults) })))}
          >
            <SettingsIcon name="restore" size={14} />
            Restore defaults
          </button>
        )}
      </div>

      <h3 className="mt-2 font-semibold">Defaults</h3>
      {ruleKinds.map((entry) =>
        everywhere ? (
          <SettingRow key={entry.kind} title={entry.label}>
            <Segmented
              label={entry.label}
              value={rules.defaults[entry.kind] ?? "ask"}
              options={effectChoices}
              onChange={(effect) => permit((held) => setDefault(held, selected, entry.kind, effect))}
            />
          </SettingRow>
        ) : (
          <SettingRow key={entry.kind} title={entry.label}>
            <Segmented<Effect | "inherit">
              label={entry.label}
              value={rules.defaults[entry.kind] ?? "inherit"}
              options={[{ value: "inherit", label: inheritLabel(permissions, entry.kind) }, ...effectChoices]}
              onChange={(effect) => permit((held) => setDefault(held, selected, entry.kind, effect === "inherit" ? null : effect))}
            />
          </SettingRow>
        ),
      )}

      <h3 className="mt-4 font-semibold">Rules</h3>
      {ruleKinds.map((entry) => {
        const listed = rules.rules.filter((rule) => rule.kind === entry.kind);
        if (listed.length === 0) return null;
        return (
          <div key={entry.kind} className="mt-2 flex flex-col gap-0.5">
            <span className="font-semibold">{entry.label}</span>
            <RuleList rules={listed} label={entry.label} placeholder={entry.placeholder} pickedId={pickedId} others={others} actions={actions} />
          </div>
        );
      })}
      <div className="mt-3 flex items-center gap-2">
        <select className="input w-40 shrink-0 text-[length:var(--fs-sm)]" aria-label="Kind of rule" value={kind} onChange={(event) => setKind(event.target.value as PermissionKind)}>
          {ruleKinds.map((entry) => (
            <option key={entry.kind} value={entry.kind}>
              {entry.label}
            </option>
          ))}
        </select>
        <input
          className={`${inputClass} mono`}
          aria-label="Pattern"
          placeholder={ruleKinds.find((entry) => entry.kind === kind)?.placeholder}
          spellCheck={false}
          value={pattern}
          onChange={(event) => setPattern(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter") add();
          }}
        />
        <button type="button" className="btn shrink-0" disabled={pattern.trim() === ""} onClick={add}>
          Add rule
        </button>
      </div>

      <h3 className="mt-4 font-semibold">Computer use</h3>
      <SettingRow title="Let the agent use the screen" description="Adds screenshot, click, type, key and scroll tools to Quorbelin's own agent.">
        <Switch label="Computer use" on={computerUseOn(settings)} onChange={(on) => change((now) => withComputerUse(now, on))} />
      </SettingRow>
      <AlertLine text={error} />
    </div>
  );
}
