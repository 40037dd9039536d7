// Approvals as they stay in a reply: the waiting line, resolved rows and cards with the rule behind
// them (and a menu to change it), answered questions, and the form that hands an agent a secret.

import { createContext, useContext, useEffect, useState } from "react";
import { TIcon } from "../artifacts/icons";
import { commands } from "../ipc/commands";
import type { Approval, PermissionKind, PermissionRule, PermissionSettings, Project, RuleScope } from "../ipc/types";
import { errorText } from "../shared/format";
import { PopupMenu } from "../shared/PopupMenu";

// ---- Rule scopes --------------------------------------------------------------------------------

const kindLabels: Partial<Record<PermissionKind, string>> = { command: "Run commands" };
export const kindLabel = (kind: string) => kindLabels[kind as PermissionKind] ?? kind;

export function localScope(projectId: string | null): RuleScope {
  return projectId ? { type: "project", projectId } : { type: "chats" };
}

export function scopeName(scope: RuleScope, projects: readonly Pick<Project, "id" | "name">[]): string {
  if (scope.type === "everywhere") return "Everywhere";
  if (scope.type === "chats") return "Chats";
  return projects.find((project) => project.id === scope.projectId)?.name ?? "Removed project";
}

export function findRule(permissions: PermissionSettings, scope: RuleScope, id: string): PermissionRule | null {
  const set = scope.type === "everywhere" ? permissions.everywhere : scope.type === "chats" ? permissions.chats : permissions.projects[scope.projectId ?? ""];
  return set?.rules.find((rule) => rule.id === id) ?? null;
}

export const patternName = (pattern: string) => (pattern === "*" ? "Anything" : pattern === "." ? "Its own folder" : pattern);

// ---- The context the conversation view gives the transcript --------------------------------------

export interface ApprovalRules {
  permissions: PermissionSettings;
  projects: readonly Pick<Project, "id" | "name">[];
  chatScope: RuleScope;
  addRules: (scope: RuleScope, approval: Approval) => void;
  removeRule: (scope: RuleScope, ruleId: string) => void;
  /** Opens the permission settings at a scope and rule; absent while the settings window is not there. */
  openSettings?: (scope: RuleScope, ruleId: string | null) => void;
}

export const ApprovalRulesValue = createContext<ApprovalRules | null>(null);

// ---- Grouping and wording -----------------------------------------------------------------------

export interface ApprovalGroup {
  approval: Approval;
  count: number;
}

/** Resolved look-alikes in a row (same status, title, detail and auto flag) become one entry with a count. */
export function groupApprovals(approvals: readonly Approval[]): ApprovalGroup[] {
  const groups: ApprovalGroup[] = [];
  for (const approval of approvals) {
    const last = groups[groups.length - 1];
    const joins =
      !!last &&
      approval.status !== "pending" &&
      !approval.questions?.length &&
      !approval.secret &&
      last.approval.status === approval.status &&
      last.approval.title === approval.title &&
      last.approval.detail === approval.detail &&
      !!last.approval.auto === !!approval.auto;
    if (joins) last.count += 1;
    else groups.push({ approval, count: 1 });
  }
  return groups;
}

export function statusText(approval: Approval, count: number): string {
  const text = approval.auto
    ? approval.status === "allowed"
      ? "Auto-allowed"
      : "Auto-denied"
    : approval.status === "allowed"
      ? approval.rule
        ? "Always allowed"
        : "Allowed"
      : "Denied";
  return count > 1 ? `${text} ×${count}` : text;
}

/** The information line of the rule menu: which rule decided the approval, and where it lives. */
export function ruleLine(approval: Approval, permissions: PermissionSettings, projects: ApprovalRules["projects"]): string | null {
  const ref = approval.rule;
  if (!ref) return null;
  const where = scopeName(ref.scope, projects);
  if (!ref.ruleId) return `Default for ${approval.kind ? kindLabel(approval.kind) : "this kind"} · ${where}`;
  const rule = findRule(permissions, ref.scope, ref.ruleId);
  if (!rule) return `The rule was removed · ${where}`;
  return `${kindLabel(rule.kind)}: ${patternName(rule.pattern)} · ${where}`;
}

const canOffer = (approval: Approval) => approval.status === "allowed" && !approval.rule && !!approval.kind && !!approval.suggestions?.length;

// ---- Components ---------------------------------------------------------------------------------

function ApprovalStatus({ approval, count }: { approval: Approval; count: number }) {
  const rules = useContext(ApprovalRulesValue);
  const text = statusText(approval, count);
  const ref = approval.rule;
  if (!rules || (!ref && !canOffer(approval))) return <span className="shrink-0 text-fg-muted">{text}</span>;
  const line = ruleLine(approval, rules.permissions, rules.projects);
  const exists = !!ref?.ruleId && !!findRule(rules.permissions, ref.scope, ref.ruleId);
  const item = "block w-full px-3 py-1.5 text-left text-[length:var(--fs-sm)] hover:bg-hover";
  return (
    <PopupMenu
      label="Approval rule"
      up
      alignEnd
      trigger={({ toggle }) => (
        <button type="button" className="inline-flex shrink-0 items-center gap-1 text-fg-muted hover:underline" onClick={toggle}>
          {text}
          <TIcon name="caretDown" size={10} />
        </button>
      )}
      content={(close) => (
        <>
          {line && <div className="max-w-[360px] truncate px-3 py-1 text-xs text-fg-muted">{line}</div>}
          {ref && rules.openSettings && (
            <button type="button" role="menuitem" className={item} onClick={() => (close(), rules.openSettings?.(ref.scope, exists ? (ref.ruleId ?? null) : null))}>
              Change in Settings…
            </button>
          )}
          {ref?.ruleId && exists && (
            <button type="button" role="menuitem" className={item} onClick={() => (close(), rules.removeRule(ref.scope, ref.ruleId!))}>
              Ask next time
            </button>
          )}
          {canOffer(approval) && (
            <>
              <button type="button" role="menuitem" className={item} onClick={() => (close(), rules.addRules(rules.chatScope, approval))}>
                Always allow in {scopeName(rules.chatScope, rules.projects)}
              </button>
              <button type="button" role="menuitem" className={item} onClick={() => (close(), rules.addRules({ type: "everywhere" }, approval))}>
                Always allow everywhere
              </button>
            </>
          )}
        </>
      )}
    />
  );
}

function ResolvedApproval({ approval, count }: { approval: Approval; count: number }) {
  const allowed = approval.status === "allowed";
  const icon = <TIcon name={allowed ? "check" : "x"} size={12} className={allowed ? "text-success" : "text-danger"} />;
  if (approval.auto)
    return (
      <div className="flex items-center gap-2 text-[length:var(--fs-sm)] text-fg-muted" data-testid="approval-line">
        {icon}
        <span className="shrink-0">{approval.title}</span>
        {approval.detail && <code className="min-w-0 flex-1 truncate font-mono text-xs">{approval.detail}</code>}
        <span className="ml-auto">
          <ApprovalStatus approval={approval} count={count} />
        </span>
      </div>
    );
  return (
    <div className="rounded-[var(--radius)] border border-border-strong" data-testid="approval-card">
      <div className={`flex items-center gap-2 px-3 py-2 ${allowed ? "text-success" : "text-danger"}`}>
        {icon}
        <strong className="min-w-0 flex-1 truncate">{approval.title}</strong>
        <ApprovalStatus approval={approval} count={count} />
      </div>
      {approval.detail && <pre className="mx-3 mb-3 font-mono text-xs break-all whitespace-pre-wrap select-text">{approval.detail}</pre>}
    </div>
  );
}

function AnsweredQuestions({ approval }: { approval: Approval }) {
  return (
    <div className="rounded-[var(--radius)] border border-border p-3 select-text">
      {(approval.questions ?? []).map((question) => (
        <div key={question.id} className="mb-1">
          <strong>{question.question}</strong>
          <div className="text-fg-muted">{approval.status === "denied" ? "Not answered" : (approval.answers?.[question.id] ?? []).join(", ")}</div>
        </div>
      ))}
    </div>
  );
}

const secretWords = { saved: "Saved", declined: "Declined", cancelled: "Cancelled", timedOut: "Timed out" } as const;

export function SecretRequest({ threadId, approval }: { threadId: string; approval: Approval }) {
  const status = approval.secret?.status ?? "cancelled";
  const [value, setValue] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Once the engine has the answer the form waits for "secretResolved" to change the status.
  useEffect(() => setBusy(false), [status]);
  if (status !== "pending")
    return (
      <div className="flex items-center gap-2 text-[length:var(--fs-sm)] text-fg-muted">
        <TIcon name={status === "saved" ? "check" : "x"} size={12} className={status === "saved" ? "text-success" : "text-danger"} />
        <span>{approval.title}</span>
        <span>· {secretWords[status]}</span>
      </div>
    );
  const answer = (secret: string | null) => {
    setBusy(true);
    setError(null);
    commands
      .answerSecret(threadId, approval.id, secret)
      .then(() => setValue(""))
      .catch((failure: unknown) => {
        setError(errorText(failure));
        setBusy(false);
      });
  };
  return (
    <form
      aria-label={approval.title}
      className="rounded-[var(--radius)] border border-warning p-3"
      onSubmit={(event) => {
        event.preventDefault();
        if (value) answer(value);
      }}
    >
      <fieldset disabled={busy} className="flex flex-col gap-2">
        <div className="flex items-center gap-2">
          <span aria-hidden>🔑</span>
          <strong>{approval.title}</strong>
        </div>
        {approval.detail && <p className="select-text">{approval.detail}</p>}
        <input
          type="password"
          aria-label={approval.title}
          placeholder={approval.secret?.placeholder}
          value={value}
          onChange={(event) => setValue(event.target.value)}
          className="rounded border border-border bg-input px-2 py-1 font-mono"
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          spellCheck={false}
          data-1p-ignore=""
          data-lpignore="true"
          data-bwignore=""
        />
        {error && (
          <p role="alert" className="text-xs text-danger">
            {error}
          </p>
        )}
        <div className="flex justify-end gap-2">
          <button type="button" className="rounded border border-border px-3 py-1 text-sm" onClick={() => answer(null)}>
            Decline
          </button>
          <button type="submit" className="rounded bg-accent px-3 py-1 text-sm text-on-accent disabled:opacity-50" disabled={!value}>
            Save securely
          </button>
        </div>
      </fieldset>
    </form>
  );
}

export function ApprovalList({ threadId, approvals }: { threadId: string; approvals: readonly Approval[] }) {
  return (
    <>
      {groupApprovals(approvals).map(({ approval, count }) => {
        if (approval.secret) return <SecretRequest key={approval.id} threadId={threadId} approval={approval} />;
        if (approval.status === "pending")
          return (
            <div key={approval.id} className="flex items-center gap-2 text-[length:var(--fs-sm)] text-warning">
              <TIcon name="shieldWarning" size={12} />
              <span className="truncate">{approval.questions?.length ? "Waiting for your answer" : `Waiting for approval: ${approval.title}`}</span>
            </div>
          );
        if (approval.questions?.length) return <AnsweredQuestions key={approval.id} approval={approval} />;
        return <ResolvedApproval key={approval.id} approval={approval} count={count} />;
      })}
    </>
  );
}
