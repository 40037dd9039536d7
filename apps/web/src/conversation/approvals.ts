// The shown chat's open approvals and questions, and answering them. An approval is answered once: a
// second click while the first answer is in flight, or after the engine took it, does nothing. A way of
// allowing that remembers a rule saves the rule only after the engine took the answer.

import { useCallback, useMemo, useRef, useState } from "react";
import type { UpdateSettings } from "../app/settings";
import type { Approval, PermissionSettings, Project, RuleScope, Settings, Thread } from "../ipc/types";
import { errorText } from "../shared/format";
import { addRules, answerQuestion, currentQuestion, pendingApprovals, rememberWay, removeRule, rulesFor, type AllowWay, type QuestionProgress } from "../strips/logic";
import type { ThreadStore } from "../threads/store";
import type { ApprovalRules } from "../transcript/approvals";

export interface ApprovalsInput {
  thread: Thread | null;
  project: Project | null;
  chatKey: string;
  store: ThreadStore;
  settings: Settings;
  updateSettings: UpdateSettings;
  setError: (key: string, error: string | null) => void;
  onOpenPermissions?: (scope: RuleScope, ruleId: string | null) => void;
}

function chatScope(projectId: string | null): RuleScope {
  return projectId ? { type: "project", projectId } : { type: "chats" };
}

export function useApprovals({ thread, project, chatKey, store, settings, updateSettings, setError, onOpenPermissions }: ApprovalsInput) {
  // Approvals whose answer is in flight or was taken: never answered twice.
  const answering = useRef(new Set<string>());
  const [progress, setProgress] = useState<QuestionProgress | null>(null);
  const [, redraw] = useState(0);

  // The store replaces a changed message inside the same list and hands out a new thread record, so
  // what is derived from the messages is keyed on the thread, never on the list.
  const pending = useMemo(() => pendingApprovals(thread?.messages ?? []), [thread]);
  const permissions = pending.filter((approval) => !approval.questions?.length);
  const asking = pending.find((approval) => !!approval.questions?.length) ?? null;
  const question = asking ? currentQuestion(asking, progress) : null;
  const typingAnswer = !!asking && progress?.approvalId === asking.id && progress.typing;
  const scope = chatScope(thread?.projectId ?? project?.id ?? null);
  const scopeName = scope.type === "project" ? (settings.projects.find((p) => p.id === scope.projectId)?.name ?? "Removed project") : "Chats";

  const respond = useCallback(
    async (approval: Approval, allow: boolean, way: AllowWay | null, answers?: Record<string, string[]>) => {
      if (!thread || answering.current.has(approval.id)) return;
      const key = chatKey;
      answering.current.add(approval.id);
      setError(key, null);
      const target: RuleScope | null = way === "local" ? scope : way === "everywhere" ? { type: "everywhere" } : null;
      const rules = target ? rulesFor(approval, () => crypto.randomUUID()) : [];
      try {
        await store.respondApproval(thread.id, approval.id, allow, answers, rules.length && target ? { scope: target, ruleId: rules[0].id } : undefined);
      } catch (failure) {
        answering.current.delete(approval.id);
        setError(key, errorText(failure));
        return;
      }
      // The engine took the answer; a rule that cannot be saved is told, not dropped in silence.
      if (target && rules.length)
        await updateSettings((current) => ({ ...current, permissions: addRules(current.permissions as PermissionSettings, target, rules) })).catch(
          (failure: unknown) => setError(key, errorText(failure)),
        );
    },
    [thread, chatKey, scope.type, scope.projectId, store, updateSettings, setError], // eslint-disable-line react-hooks/exhaustive-deps
  );

  const answerPermission = useCallback(
    (approval: Approval, allow: boolean, way: AllowWay | null) => {
      if (allow && way) {
        rememberWay(approval.kind, way);
        redraw((n) => n + 1);
      }
      void respond(approval, allow, allow ? way : null);
    },
    [respond],
  );

  /** One answer to the current question; the approval is answered when the last question is. */
  const answer = useCallback(
    (text: string) => {
      if (!asking) return;
      const next = answerQuestion(asking, progress, text);
      setProgress(next.progress);
      if (next.done) void respond(asking, true, null, next.done);
    },
    [asking, progress, respond],
  );

  /** The person types the answer to the current question in the composer. */
  const answerInComposer = useCallback(() => {
    if (!asking) return;
    setProgress({ approvalId: asking.id, answers: progress?.approvalId === asking.id ? progress.answers : {}, typing: true });
  }, [asking, progress]);

  const dismissQuestion = useCallback(() => {
    if (!asking) return;
    setProgress(null);
    void respond(asking, false, null);
  }, [asking, respond]);

  const changeRules = useCallback(
    (change: (permissions: PermissionSettings) => PermissionSettings) => {
      const key = chatKey;
      setError(key, null);
      updateSettings((current) => ({ ...current, permissions: change(current.permissions as PermissionSettings) })).catch((failure: unknown) =>
        setError(key, errorText(failure)),
      );
    },
    [chatKey, updateSettings, setError],
  );
  const approvalRules = useMemo<ApprovalRules>(
    () => ({
      permissions: settings.permissions as PermissionSettings,
      projects: settings.projects,
      chatScope: scope,
      addRules: (target, approval) => changeRules((permissions) => addRules(permissions, target, rulesFor(approval, () => crypto.randomUUID()))),
      removeRule: (target, ruleId) => changeRules((permissions) => removeRule(permissions, target, ruleId)),
      openSettings: onOpenPermissions,
    }),
    [settings.permissions, settings.projects, scope.type, scope.projectId, changeRules, onOpenPermissions], // eslint-disable-line react-hooks/exhaustive-deps
  );

  return { permissions, asking, question, typingAnswer, scopeName, approvalRules, answerPermission, answer, answerInComposer, dismissQuestion };
}
