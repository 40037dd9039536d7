// The main area for the selected chat: the transcript, the strips that ask the person for something or
// show running work, and the composer. It holds no engine state: the thread comes from the thread store,
// and every change goes out through the store or the native commands.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Composer } from "../composer/Composer";
import { AccessPicker, CompactPicker, EffortPicker, ModelButton, RolePicker } from "../composer/Controls";
import { modelEfforts } from "../composer/models";
import { localCommand } from "../composer/slashTable";
import type { DropSlot, Inserter, InsertItem, QuoteSlot } from "../composer/insertion";
import { useModelLists } from "../ipc/models";
import { lastCompactWindow, lastEffort, validEffort } from "../shared/remembered";
import {
  afterSend,
  appendToDraft,
  attachmentsNotMentioned,
  attachmentsToSend,
  cutName,
  escapePress,
  isGoalStop,
  isWorking,
  loadDrafts,
  mentionLabel,
  pasteAsFileAt,
  queuedMessages,
  restoreDraft,
  resumeWarning,
  saveDrafts,
  usageTotal,
  type Draft,
  type UsageTotal,
} from "../composer/state";
import { commands } from "../ipc/commands";
import type { AgentKind, Approval, Attachment, Message, PermissionSettings, Project, RuleScope, Settings, Thread } from "../ipc/types";
import { confirm, onDragDrop } from "../shell";
import { capitalize, errorText, shortDuration, tokenCount } from "../shared/format";
import { addRules, answerQuestion, currentQuestion, pendingApprovals, rememberWay, rememberedWay, removeRule, rulesFor, type AllowWay, type QuestionProgress } from "../strips/logic";
import { ApprovalBar, BackgroundTaskList, ChoiceCard, EmptyChat, GoalStrip, PlanReadyBar, PlanTasks, QueuedStrip, StripPresence, usePlanSteps } from "../strips/Strips";
import type { NewThreadOptions, ThreadStore } from "../threads/store";
import { ApprovalRulesValue, type ApprovalRules } from "../transcript/approvals";
import { Transcript, type TranscriptProps } from "../transcript/Transcript";

export interface ConversationViewProps {
  thread: Thread | null;
  project: Project | null;
  store: ThreadStore;
  settings: Settings;
  updateSettings: (change: (current: Settings) => Settings) => Promise<void>;
  newThreadOptions: NewThreadOptions;
  showUsage: boolean;
  actions?: TranscriptProps["actions"];
  onOpenFolder?: () => void;
  /** The thread whose subagent this chat is, when it is still known. */
  parentThread?: Thread | null;
  onChangeFolder?: (projectId: string) => void;
  /** Starts a fresh chat in a project (or outside any), as "/new" asks. */
  onNewChat?: (projectId: string | null) => void;
}

interface InFlight {
  n: number;
  target: string;
  holding: string | null;
}

interface QueuedEdit {
  chat: string;
  messageId: string;
  draft: Draft;
}

const emptyDraft: Draft = { text: "", attachments: [] };

// Drafts outlive the view: the text is kept in browser storage, the attachments for this run.
const heldDrafts: Record<string, Draft> = Object.fromEntries(Object.entries(loadDrafts()).map(([key, text]) => [key, { text, attachments: [] }]));
const mentionPool: Attachment[] = [];

// Storage is written once typing pauses (and when the page goes away), not on every keystroke.
let storeTimer: ReturnType<typeof setTimeout> | null = null;
function storeDrafts() {
  if (storeTimer !== null) clearTimeout(storeTimer);
  storeTimer = null;
  saveDrafts(Object.fromEntries(Object.entries(heldDrafts).map(([chat, held]) => [chat, held.text])));
}
if (typeof window !== "undefined") window.addEventListener("pagehide", storeDrafts);

function keepDraft(key: string, draft: Draft) {
  heldDrafts[key] = draft;
  if (storeTimer !== null) clearTimeout(storeTimer);
  storeTimer = setTimeout(storeDrafts, 400);
}

function planText(message: Message | undefined): string | null {
  const parts = message?.parts.filter((part) => part.type === "plan") ?? [];
  const last = parts[parts.length - 1] as { text?: string } | undefined;
  return last?.text ?? null;
}

function planTitle(plan: string): string {
  const heading = /^\s{0,3}#{1,6}\s+(.+?)\s*#*\s*$/mu.exec(plan);
  return heading?.[1].trim() || "Proposed plan";
}

function chatScope(projectId: string | null): RuleScope {
  return projectId ? { type: "project", projectId } : { type: "chats" };
}

/** Context and token totals of the chat; it keeps its height before the first reply with usage. */
function TokenLine({ total, warnAbove }: { total: UsageTotal | null; warnAbove: number }) {
  if (!total)
    return (
      <p className="invisible mb-1 text-right text-xs" aria-hidden>
        Context
      </p>
    );
  const over = total.context > warnAbove;
  return (
    <p className={`mb-1 flex flex-wrap justify-end gap-x-3 text-right text-xs tabular-nums ${over ? "text-warning" : "text-fg-muted"}`}>
      <span>{over ? `⚠ Context over ${tokenCount(warnAbove)}` : `Context ${tokenCount(total.context)}`}</span>
      <span>Cache read {tokenCount(total.cacheRead)} tokens</span>
      <span>Cache write {tokenCount(total.cacheWrite)} tokens</span>
      <span>Input {tokenCount(total.input)} tokens</span>
      <span>Output {tokenCount(total.output)} tokens</span>
    </p>
  );
}

/** An attachment as the composer writes it into the text: a picture inline, a file by its mention label. */
function asMention(attachment: Attachment, projectPath: string | null): InsertItem {
  if (attachment.kind === "image") return { id: attachment.path, label: attachment.name, image: true };
  const label = mentionLabel(attachment, projectPath);
  return { id: label, label, image: false };
}

export function ConversationView({ thread, project, store, settings, updateSettings, newThreadOptions: givenOptions, showUsage, actions, onOpenFolder, parentThread = null, onChangeFolder, onNewChat }: ConversationViewProps) {
  const chatKey = thread?.id ?? "new";
  // Picks made before the chat exists change only the options it will be created with.
  const [picked, setPicked] = useState<Partial<NewThreadOptions>>({});
  const newThreadOptions = useMemo(() => ({ ...givenOptions, ...picked }), [givenOptions, picked]);
  const [modelRequest, setModelRequest] = useState(0);
  const [drafts, setDrafts] = useState<Record<string, Draft>>(() => ({ ...heldDrafts }));
  const [errors, setErrors] = useState<Record<string, string | null>>({});
  const [inFlight, setInFlight] = useState<InFlight[]>([]);
  const [edit, setEdit] = useState<QueuedEdit | null>(null);
  // Approvals whose answer is in flight or was taken: never answered twice.
  const answering = useRef(new Set<string>());
  const [progress, setProgress] = useState<QuestionProgress | null>(null);
  const implementing = useRef(new Set<string>());
  const [goalStop, setGoalStop] = useState<{ key: string; error: string | null } | null>(null);
  const [idlePrompt, setIdlePrompt] = useState<{ threadId: string; messageId: string } | null>(null);
  const [steerFlash, setSteerFlash] = useState(false);
  const [, redraw] = useState(0);
  const dropSlot: DropSlot = useRef(null);
  const quoteSlot: QuoteSlot = useRef(null);
  const viewRef = useRef<HTMLElement>(null);
  const seq = useRef(0);

  const setError = useCallback((key: string, error: string | null) => setErrors((held) => ({ ...held, [key]: error })), []);
  const setDraft = useCallback((key: string, change: (draft: Draft) => Draft) => {
    setDrafts((held) => {
      const next = change(held[key] ?? emptyDraft);
      keepDraft(key, next);
      return { ...held, [key]: next };
    });
  }, []);

  const messages = thread?.messages ?? [];
  const queued = useMemo(() => queuedMessages(thread), [thread]);
  const working = isWorking(thread, inFlight.some((entry) => entry.target === chatKey));
  const sending = inFlight.some((entry) => entry.holding === chatKey);
  const projectPath = project?.path ?? null;
  const editing = edit && edit.chat === chatKey ? edit : null;
  const shown = editing ? editing.draft : (drafts[chatKey] ?? emptyDraft);
  const lastSettled = [...messages].reverse().find((message) => !message.queued);
  const compacting = working && !!lastSettled && (!!(lastSettled as { compacting?: boolean }).compacting || (lastSettled.role === "user" && lastSettled.text.trim() === "/compact"));
  const background = messages.flatMap((message) => message.background);
  const backgroundRunning = background.some((task) => task.status === "running" || task.status === "waiting");
  const goalActive = thread?.goal?.status === "active";

  // The edit ends when the chat changes; a message that left the queue takes its edit into the draft.
  useEffect(() => setEdit((held) => (held && held.chat !== chatKey ? null : held)), [chatKey]);
  useEffect(() => {
    if (!edit || edit.chat !== chatKey) return;
    if (queued.some((message) => message.id === edit.messageId)) return;
    setDraft(edit.chat, (draft) => appendToDraft(draft, edit.draft.text, edit.draft.attachments));
    setEdit(null);
  }, [queued, edit, chatKey, setDraft]);

  const setShown = useCallback(
    (change: (draft: Draft) => Draft) => {
      if (editing) setEdit((held) => (held ? { ...held, draft: change(held.draft) } : held));
      else setDraft(chatKey, change);
    },
    [editing, chatKey, setDraft],
  );

  // ---- Sending ----------------------------------------------------------------------------------

  const dispatch = useCallback(
    async (text: string, attachments: Attachment[], restore: boolean, queue: boolean, holding: string | null, target = chatKey) => {
      const n = ++seq.current;
      let to = target;
      setError(to, null);
      setInFlight((held) => [...held, { n, target: to, holding }]);
      try {
        await store.send(to === "new" ? null : to, text, attachments, newThreadOptions, project?.id ?? null, queue, (id) => {
          to = id;
          setInFlight((held) => held.map((entry) => (entry.n === n ? { ...entry, target: id } : entry)));
        });
        setPicked((held) => (held.role === undefined ? held : { ...held, role: undefined }));
        return { sent: true, target: to };
      } catch (failure) {
        setError(to, errorText(failure));
        if (restore) setDraft(to, (draft) => restoreDraft(draft, text, attachmentsNotMentioned(text, attachments, projectPath)));
        return { sent: false, target: to };
      } finally {
        setInFlight((held) => held.filter((entry) => entry.n !== n));
      }
    },
    [chatKey, store, newThreadOptions, project?.id, projectPath, setError, setDraft],
  );

  const heldSend = useCallback(
    async (queue: boolean) => {
      const here = chatKey;
      const draft = drafts[here] ?? emptyDraft;
      const text = draft.text.trim();
      const sent = attachmentsToSend(text, draft.attachments, mentionPool, projectPath);
      const result = await dispatch(text, sent, false, queue, here, here);
      if (result.sent) {
        setDraft(here, (now) => afterSend(now, draft.text, draft.attachments));
      } else if (result.target !== here) {
        setDraft(result.target, (there) => restoreDraft(there, heldDrafts[here]?.text ?? draft.text, heldDrafts[here]?.attachments ?? draft.attachments));
        setDraft(here, () => emptyDraft);
      }
    },
    [chatKey, drafts, projectPath, dispatch, setDraft],
  );

  const stop = useCallback(() => {
    if (!thread) return;
    setError(chatKey, null);
    commands.cancelTurn(thread.id).catch((failure: unknown) => setError(chatKey, errorText(failure)));
  }, [thread, chatKey, setError]);

  const attempt = useCallback(
    (action: () => Promise<unknown>) => {
      const key = chatKey;
      setError(key, null);
      action().catch((failure: unknown) => setError(key, errorText(failure)));
    },
    [chatKey, setError],
  );

  // ---- Approvals and questions ------------------------------------------------------------------

  // The store replaces a changed message inside the same list and hands out a new thread record, so
  // what is derived from the messages is keyed on the thread, never on the list.
  const pending = useMemo(() => pendingApprovals(thread?.messages ?? []), [thread]);
  const permissions = pending.filter((approval) => approval.questions.length === 0);
  const asking = pending.find((approval) => approval.questions.length > 0) ?? null;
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
        await commands.respondApproval(thread.id, approval.id, allow, answers, rules.length && target ? { scope: target, ruleId: rules[0].id } : undefined);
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
    [thread, chatKey, scope, updateSettings, setError],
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

  const answer = useCallback(
    (text: string) => {
      if (!asking) return;
      const next = answerQuestion(asking, progress, text);
      setProgress(next.progress);
      if (next.done) void respond(asking, true, null, next.done);
    },
    [asking, progress, respond],
  );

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
    }),
    [settings.permissions, settings.projects, scope.type, scope.projectId, changeRules], // eslint-disable-line react-hooks/exhaustive-deps
  );

  // The project's folder counts as missing only when the engine says so for the current path.
  const [missingFolder, setMissingFolder] = useState<string | null>(null);
  useEffect(() => {
    const path = project?.path ?? null;
    setMissingFolder(null);
    if (!path) return;
    let live = true;
    commands
      .isFolder(path)
      .then((exists) => live && setMissingFolder(exists ? null : path))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [project?.path]);

  // ---- Chips and history ---------------------------------------------------------------------------

  const projectId = thread?.projectId ?? project?.id ?? null;
  // The project's files, for mentions typed or restored as text; an answer counts only for the project
  // and folder it was asked for.
  const [files, setFiles] = useState<readonly string[]>([]);
  const filesProject = project?.id ?? null;
  useEffect(() => {
    setFiles([]);
    if (!filesProject) return;
    let live = true;
    commands
      .listFiles(filesProject)
      .then((list) => live && setFiles(list))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [filesProject, projectPath]);
  const historyIds = messages.filter((message) => message.role === "user" && !message.queued).map((message) => `${message.id}\n${message.text}`).join("\0");
  const history = useMemo(() => {
    const entries: { id: string; text: string }[] = [];
    for (const message of messages) {
      if (message.role !== "user" || message.queued) continue;
      const text = message.text.trim();
      if (!text) continue;
      if (entries.at(-1)?.text === text) entries[entries.length - 1] = { id: message.id, text };
      else entries.push({ id: message.id, text });
    }
    return entries;
  }, [historyIds]); // eslint-disable-line react-hooks/exhaustive-deps

  // ---- Model, effort, compaction and access --------------------------------------------------------

  const agent = thread?.agent ?? newThreadOptions.agent;
  const model = thread ? thread.model : newThreadOptions.model;
  const effort = thread ? thread.effort : newThreadOptions.effort;
  const compactWindow = thread ? thread.compactWindow : newThreadOptions.compactWindow;
  const accessMode = thread?.accessMode ?? newThreadOptions.accessMode;
  const role = (thread ? thread.role : newThreadOptions.role) ?? null;
  const pickerKinds = useMemo(() => (settings.agents.includes(agent) ? settings.agents : [agent, ...settings.agents]), [settings.agents, agent]);
  const offeredKinds = messages.length === 0 || thread?.contextPending ? pickerKinds : [agent];
  const lists = useModelLists(pickerKinds);
  const levels = modelEfforts(agent, model, lists);
  const fullContext = lists[agent]?.find((option) => option.id === model)?.contextWindow ?? null;
  const fallbackWindow = (settings.tokens as unknown as Record<string, number>)[`${agent}CompactWindow`] ?? 0;
  const contextNow = useMemo(() => usageTotal(thread?.messages ?? [])?.context ?? null, [thread]);

  const pick = useCallback(
    (change: Partial<NewThreadOptions>, apply: (id: string) => Promise<void>) => {
      if (!thread) return setPicked((held) => ({ ...held, ...change }));
      attempt(() => apply(thread.id));
    },
    [thread, attempt],
  );
  const pickModel = useCallback(
    (kind: AgentKind, id: string | null) => {
      const other = kind !== agent;
      // Another agent brings its own remembered effort and compaction point.
      const nextEffort = other ? lastEffort(kind) : validEffort(kind, effort) === null && effort !== null ? null : effort;
      const nextWindow = other ? lastCompactWindow(kind) : compactWindow;
      pick({ agent: kind, model: id, effort: nextEffort, compactWindow: nextWindow }, async (threadId) => {
        await store.setModel(threadId, kind, id);
        if (nextEffort !== effort) await store.setEffort(threadId, nextEffort);
        if (nextWindow !== compactWindow) await store.setCompactWindow(threadId, nextWindow);
      });
    },
    [agent, effort, compactWindow, pick, store],
  );
  const pickEffort = useCallback((level: string | null) => pick({ effort: level }, (id) => store.setEffort(id, level)), [pick, store]);
  // A model whose effort levels exclude the chosen effort clears it.
  useEffect(() => {
    if (levels && effort && !levels.includes(effort)) pickEffort(null);
  }, [levels?.join(","), effort]); // eslint-disable-line react-hooks/exhaustive-deps

  const controls = (
    <>
      <ModelButton kind={agent} model={model} kinds={offeredKinds} lists={lists} onPick={pickModel} openRequest={modelRequest} />
      <EffortPicker kind={agent} effort={effort} levels={levels} onPick={pickEffort} />
      <CompactPicker
        kind={agent}
        window={compactWindow}
        fallback={fallbackWindow}
        full={fullContext}
        context={contextNow}
        onPick={(value) => pick({ compactWindow: value }, (id) => store.setCompactWindow(id, value))}
        onCompactNow={thread && messages.length > 0 && !working ? () => void dispatch("/compact", [], true, false, null) : undefined}
      />
      <AccessPicker mode={accessMode} onPick={(mode) => pick({ accessMode: mode }, (id) => store.setAccessMode(id, mode))} />
      <RolePicker projectId={projectId} role={role} onPick={(next) => pick({ role: next }, (id) => store.setRole(id, next))} />
    </>
  );

  // ---- Plans and goals --------------------------------------------------------------------------

  const last = messages[messages.length - 1];
  const planSteps = usePlanSteps(last, working);
  const plan = thread?.planMode && !working && !asking && last?.role === "assistant" ? planText(last) : null;

  const implement = useCallback(
    async (inNewThread: boolean) => {
      // A ref, not state: two clicks in one frame both see the state as it was before either.
      if (!thread || plan === null || implementing.current.has(thread.id)) return;
      const id = thread.id;
      implementing.current.add(id);
      const text = `PLEASE IMPLEMENT THIS PLAN:\n${plan.trim()}`;
      setError(id, null);
      try {
        if (inNewThread) {
          await store.startThread(
            thread.projectId,
            { agent: thread.agent, model: thread.model, accessMode: thread.accessMode, effort: thread.effort, compactWindow: thread.compactWindow },
            cutName(`Implement ${planTitle(plan)}`, 60),
            text,
          );
        } else {
          await store.setPlanMode(id, false);
          // Named explicitly: the person may have opened another chat while plan mode was turned off.
          await dispatch(text, [], false, false, null, id);
        }
      } catch (failure) {
        setError(id, errorText(failure));
      } finally {
        implementing.current.delete(id);
      }
    },
    [thread, plan, store, dispatch, setError],
  );

  const goalKey = thread?.goal ? `${thread.id}:${thread.goal.startedAt}` : null;
  const clearGoal = useCallback(() => {
    if (!thread?.goal || !goalKey) return;
    const key = goalKey;
    setGoalStop({ key, error: null });
    commands.stopGoal(thread.id).catch((failure: unknown) => setGoalStop({ key, error: errorText(failure) }));
  }, [thread, goalKey]);
  useEffect(() => {
    if (!working) setGoalStop((held) => (held && !held.error ? null : held));
  }, [working]);
  useEffect(() => {
    setGoalStop((held) => (held && held.key !== goalKey ? null : held));
  }, [goalKey]);

  // ---- Queue ------------------------------------------------------------------------------------

  const editQueued = useCallback(
    (message: Message) => {
      if (!thread) return;
      setEdit({ chat: thread.id, messageId: message.id, draft: { text: message.text, attachments: attachmentsNotMentioned(message.text, message.attachments, projectPath) } });
    },
    [thread, projectPath],
  );
  const steerFirst = useCallback(() => {
    if (!thread || !queued[0]) return;
    setSteerFlash(true);
    setTimeout(() => setSteerFlash(false), 150);
    attempt(() => commands.steerQueued(thread.id, queued[0].id));
  }, [thread, queued, attempt]);

  const clearChat = useCallback(async () => {
    if (!thread) return;
    const ok = await confirm(`Clear ${capitalize(thread.title)}? Its messages are deleted and the agent forgets this conversation.`, { title: "Clear chat", kind: "warning" });
    if (!ok) return;
    setDraft(thread.id, () => emptyDraft);
    attempt(() => store.clearThread(thread.id));
  }, [thread, setDraft, attempt, store]);

  // ---- Submit -----------------------------------------------------------------------------------

  // The interface's own commands, typed and sent or picked from the menu: carried out here, never sent.
  const runLocal = useCallback(
    (text: string): boolean => {
      if (!localCommand(text)) return false;
      setDraft(chatKey, (draft) => ({ ...draft, text: "" }));
      if (text === "/plan" || text === "/default") {
        if (thread?.agent === "antigravity") setError(chatKey, "Plan mode is not supported by Antigravity.");
        else if (thread) attempt(() => store.setPlanMode(thread.id, text === "/plan"));
      } else if (text === "/clear") {
        if (thread) void clearChat();
      } else if (text === "/new") onNewChat?.(projectId);
      else if (text === "/model") setModelRequest((n) => n + 1);
      else if (text === "/compact" && thread) void dispatch("/compact", [], true, false, null);
      return true;
    },
    [chatKey, thread, attempt, store, clearChat, onNewChat, projectId, dispatch, setDraft, setError],
  );

  const submit = useCallback(
    (queue: boolean) => {
      const text = shown.text.trim();
      if (missingFolder) return;
      if (editing && thread) {
        const attachments = attachmentsToSend(text, editing.draft.attachments, mentionPool, projectPath);
        attempt(async () => {
          await commands.editQueued(thread.id, editing.messageId, text, attachments);
          setEdit(null);
        });
        return;
      }
      if (plan !== null && text === "" && shown.attachments.length === 0) return void implement(false);
      if (typingAnswer) {
        if (text === "") return;
        setDraft(chatKey, (draft) => ({ ...draft, text: "" }));
        return answer(text);
      }
      if (shown.attachments.length === 0) {
        if (runLocal(text)) return;
        if (working && thread?.goal && isGoalStop(text)) {
          setDraft(chatKey, (draft) => ({ ...draft, text: "" }));
          return stop();
        }
      }
      if (text === "" && shown.attachments.length === 0) return;
      if (thread && !working && settings.tokens.askBeforeResume && resumeWarning(thread, Date.now(), settings.tokens.warnAbove) && lastSettled)
        return setIdlePrompt({ threadId: thread.id, messageId: lastSettled.id });
      void heldSend(queue);
    },
    [shown, editing, thread, projectPath, plan, typingAnswer, chatKey, working, settings.tokens, lastSettled, attempt, implement, answer, setDraft, stop, heldSend, missingFolder, runLocal],
  );

  // ---- Attaching --------------------------------------------------------------------------------

  const attachPaths = useCallback(
    async (paths: string[], insert: Inserter | null) => {
      const key = chatKey;
      try {
        const attachments = await Promise.all(paths.map((path) => commands.attachmentForPath(path)));
        if (key !== chatKey) return;
        if (insert) {
          for (const attachment of attachments)
            if (attachment.kind !== "image" && !mentionPool.some((held) => held.path === attachment.path)) mentionPool.push(attachment);
          insert(attachments.map((attachment) => asMention(attachment, projectPath)));
        } else {
          setShown((draft) => ({ ...draft, attachments: [...draft.attachments, ...attachments.filter((a) => !draft.attachments.some((held) => held.path === a.path))] }));
        }
      } catch (failure) {
        setError(key, errorText(failure));
      }
    },
    [chatKey, projectPath, setShown, setError],
  );

  const onPaste = useCallback(
    (event: React.ClipboardEvent) => {
      const data = event.clipboardData;
      const files = Array.from(data.files);
      const plain = data.getData("text/plain");
      const lines = (data.getData("text/uri-list") || plain).split(/\r?\n/u).filter((line) => line.trim() !== "" && !line.startsWith("#"));
      const pastedPaths =
        lines.length > 0 && lines.every((line) => line.startsWith("file://"))
          ? lines.flatMap((line) => {
              try {
                return [decodeURIComponent(new URL(line.trim()).pathname).replace(/^\/([A-Za-z]:)/u, "$1")];
              } catch {
                return [];
              }
            })
          : [];
      const key = chatKey;
      const fail = (failure: unknown) => setError(key, errorText(failure));
      if (files.length || pastedPaths.length || plain === "") {
        event.preventDefault();
        event.stopPropagation();
        void (async () => {
          const clipboardFiles = await commands.clipboardFiles().catch(() => [] as string[]);
          const paths = clipboardFiles.length ? clipboardFiles : pastedPaths;
          if (paths.length) return attachPaths(paths, null);
          const images: Attachment[] = [];
          for (const file of files.filter((f) => f.type.startsWith("image/"))) {
            const bytes = new Uint8Array(await file.arrayBuffer());
            let binary = "";
            for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
            images.push(await commands.savePastedImage(file.type, btoa(binary), file.name || null));
          }
          if (!files.some((f) => f.type.startsWith("image/"))) {
            const pasted = await commands.pasteClipboardImage();
            if (pasted) images.push(pasted);
          }
          if (!images.length) return;
          const insert = dropSlot.current?.(null);
          if (insert) insert(images.map((image) => asMention(image, projectPath)));
          else setDraft(key, (draft) => ({ ...draft, attachments: [...draft.attachments, ...images] }));
        })().catch(fail);
        return;
      }
      const inEditor = (event.target as HTMLElement).closest?.(".composer-editor");
      if (inEditor && plain.trim().length >= pasteAsFileAt) {
        event.preventDefault();
        event.stopPropagation();
        commands
          .savePastedText(plain)
          .then((attachment) => setDraft(key, (draft) => ({ ...draft, attachments: [...draft.attachments, attachment] })))
          .catch(fail);
      }
    },
    [chatKey, attachPaths, setDraft, setError, projectPath],
  );

  // Files dragged from the desktop over the view.
  const [dropping, setDropping] = useState(false);
  const attachRef = useRef(attachPaths);
  attachRef.current = attachPaths;
  useEffect(() => {
    const inside = (position: { x: number; y: number }) => {
      const rect = viewRef.current?.getBoundingClientRect();
      const x = position.x / devicePixelRatio;
      const y = position.y / devicePixelRatio;
      return !!rect && x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom;
    };
    const stopListening = onDragDrop((event) => {
      if (event.type === "leave") return setDropping(false);
      if (event.type === "drop") {
        setDropping(false);
        // Where the files were dropped over the composer, else at its cursor.
        const at = { x: event.position.x / devicePixelRatio, y: event.position.y / devicePixelRatio };
        if (inside(event.position)) void attachRef.current(event.paths, dropSlot.current?.(at) ?? dropSlot.current?.(null) ?? null);
        return;
      }
      setDropping(inside(event.position));
    });
    return () => void stopListening.then((unlisten) => unlisten());
  }, []);

  // Two Escapes within half a second stop the turn, unless a menu, a dialog or the approval bar is open.
  const escape = useRef(0);
  useEffect(() => {
    escape.current = 0;
  }, [working, chatKey]);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      const blocked = !!document.querySelector('[role="menu"],[role="listbox"],[role="dialog"],[aria-label="Approval request"]');
      const next = escapePress(escape.current, event.timeStamp, working && !event.repeat && !event.isComposing && !blocked);
      escape.current = next.last;
      if (next.stop) stop();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [working, stop]);

  const prompt = idlePrompt && thread && idlePrompt.threadId === thread.id && !working && lastSettled?.id === idlePrompt.messageId ? resumeWarning(thread, Date.now(), settings.tokens.warnAbove) : null;
  const answerIdle = (compact: boolean, dontAsk: boolean) => {
    setIdlePrompt(null);
    if (dontAsk) void updateSettings((current) => ({ ...current, tokens: { ...current.tokens, askBeforeResume: false } })).catch((f: unknown) => setError(chatKey, errorText(f)));
    if (compact) return void dispatch("/compact", [], false, false, null);
    const draft = drafts[chatKey] ?? emptyDraft;
    if (draft.text.trim() === "" && draft.attachments.length === 0) return;
    setDraft(chatKey, () => emptyDraft);
    void dispatch(draft.text.trim(), attachmentsToSend(draft.text, draft.attachments, mentionPool, projectPath), true, false, null);
  };
  const [dontAsk, setDontAsk] = useState(false);

  const goal = thread?.goal ?? null;
  const clearing = !!goalStop && goalStop.key === goalKey && !goalStop.error;
  const noAgents = !thread && settings.agents.length === 0;
  const error = errors[chatKey] ?? (noAgents ? "No agents connected. Turn one on in Settings → Providers." : null);

  return (
    <section ref={viewRef} aria-label="Chat" className="flex min-h-0 min-w-0 flex-1 flex-col" onPasteCapture={onPaste}>
      {thread && (
        <h1 className="px-6 pt-4 text-lg font-semibold" data-testid="chat-title">
          {capitalize(thread.title)}
        </h1>
      )}
      {thread && messages.length > 0 ? (
        <ApprovalRulesValue.Provider value={approvalRules}>
          <Transcript thread={thread} busy={working} showUsage={showUsage} actions={actions} onQuote={(lines) => quoteSlot.current?.(lines)} />
        </ApprovalRulesValue.Provider>
      ) : (
        <EmptyChat kind={agent} project={project} onOpenFolder={onOpenFolder ?? (() => {})} onPrefill={(text) => setDraft(chatKey, (draft) => ({ ...draft, text }))} />
      )}
      {/* Stand-in: the subagent lineage panel comes with its own work; nothing is drawn here yet. */}
      {thread?.parent ? (
        <div className="flex items-center gap-1 px-6 pb-4 text-sm text-fg-muted">
          Subagent of
          <button type="button" className="text-accent hover:underline disabled:text-fg-subtle disabled:no-underline" disabled={!parentThread} onClick={() => parentThread && actions?.onOpenThread?.(parentThread.id)}>
            {parentThread ? capitalize(parentThread.title) : "a deleted thread"}
          </button>
          <span className="ml-auto">Read-only</span>
        </div>
      ) : (
      <div className="px-6 pb-4">
        {missingFolder && project && (
          <div className="mb-2 flex items-center gap-2 rounded-lg border border-warning px-3 py-2 text-sm">
            <span aria-hidden>📁</span>
            <strong>Folder not found</strong>
            <span className="min-w-0 flex-1 truncate" title={missingFolder}>
              {missingFolder}
            </span>
            <button type="button" className="rounded border border-border px-2 py-0.5 text-xs" onClick={() => onChangeFolder?.(project.id)}>
              Change folder
            </button>
          </div>
        )}
        <BackgroundTaskList tasks={background} onStop={(task) => thread && attempt(() => commands.stopSubagent(thread.id, task.toolId))} />
        <StripPresence present={!!planSteps} key={`${chatKey}-plan`}>
          {planSteps && <PlanTasks steps={planSteps} />}
        </StripPresence>
        {plan !== null && <PlanReadyBar title={planTitle(plan)} onImplement={() => void implement(false)} onImplementNew={() => void implement(true)} />}
        {permissions.length > 0 && <ApprovalBar approvals={permissions} scopeName={scopeName} remembered={(approval) => rememberedWay(approval.kind)} onAnswer={answerPermission} />}
        {asking && question && !typingAnswer && (
          <ChoiceCard
            key={question.id}
            question={question.question}
            options={question.options.map((option) => option.label)}
            descriptions={question.options.map((option) => option.description)}
            confirm={settings.confirmAnswers}
            onPick={answer}
            onOwn={() => setProgress({ approvalId: asking.id, answers: progress?.approvalId === asking.id ? progress.answers : {}, typing: true })}
            onDismiss={() => {
              setProgress(null);
              void respond(asking, false, null);
            }}
          />
        )}
        {prompt && (
          <div className="mb-2 rounded-lg border border-border p-3 text-sm">
            <p>
              This session has been idle for {shortDuration(prompt.idleMs)} and uses {tokenCount(prompt.context)} tokens. Compact before continuing?
            </p>
            <div className="mt-2 flex items-center gap-2">
              <label className="flex flex-1 items-center gap-1">
                <input type="checkbox" checked={dontAsk} onChange={(event) => setDontAsk(event.target.checked)} /> Don't ask again
              </label>
              <button type="button" className="rounded border border-border px-2 py-1" onClick={() => answerIdle(false, dontAsk)}>
                Continue
              </button>
              <button type="button" className="rounded bg-accent px-2 py-1 text-on-accent" onClick={() => answerIdle(true, dontAsk)}>
                Compact first
              </button>
            </div>
          </div>
        )}
        <StripPresence present={queued.length > 0} key={`${chatKey}-queue`}>
          {queued.length > 0 && (
            <QueuedStrip
              queued={queued}
              editingId={editing?.messageId ?? null}
              working={working}
              canEdit={!!thread}
              canSteer={working}
              steerPressed={steerFlash}
              onEdit={editQueued}
              onRemove={(message) => thread && attempt(() => commands.removeQueued(thread.id, message.id))}
              onSteer={(message) => thread && working && attempt(() => commands.steerQueued(thread.id, message.id))}
              onResume={() => thread && !working && attempt(() => commands.resumeQueued(thread.id))}
              onCancelEdit={() => setEdit(null)}
            />
          )}
        </StripPresence>
        <StripPresence present={!!goal} key={`${chatKey}-goal`}>
          {goal && (
            <GoalStrip
              key={goal.startedAt}
              goal={goal}
              working={working}
              clearing={clearing}
              clearError={goalStop && goalStop.key === goalKey ? goalStop.error : null}
              onStop={stop}
              onResume={() => void dispatch(thread?.agent === "codex" ? "/goal resume" : "Continue the goal.", [], false, false, null)}
              onClear={clearGoal}
            />
          )}
        </StripPresence>
        {thread && showUsage && <TokenLine total={usageTotal(messages)} warnAbove={settings.tokens.warnAbove} />}
        <div className={dropping ? "rounded-xl border border-dashed border-accent" : ""}>
          <Composer
            key={chatKey}
            draft={shown.text}
            onChange={(text) => setShown((draft) => ({ ...draft, text }))}
            onSubmit={submit}
            attachments={shown.attachments}
            onRemoveAttachment={(path) => setShown((draft) => ({ ...draft, attachments: draft.attachments.filter((a) => a.path !== path) }))}
            onAttachPaths={(paths) => void attachPaths(paths, null)}
            role={role}
            working={working}
            backgroundRunning={backgroundRunning}
            sending={sending}
            compacting={compacting}
            disabled={noAgents || !!missingFolder}
            deferFocus={!!asking && !!question && !typingAnswer}
            error={error}
            goalActive={goalActive}
            steerWhileWorking={settings.steerWhileWorking}
            canSteerQueued={working && queued.length > 0}
            editingQueued={!!editing}
            canQueueFollowUp={queued.length === 0}
            onSteerQueued={steerFirst}
            onEditLatestQueued={() => {
              const latest = queued[queued.length - 1];
              if (!editing && latest && shown.text.trim() === "" && shown.attachments.length === 0) editQueued(latest);
            }}
            onStop={stop}
            dropSlot={dropSlot}
            quoteSlot={quoteSlot}
            controls={controls}
            agentKind={agent}
            projectId={projectId}
            slashCommands={thread?.slashCommands}
            projectFiles={files}
            onSelectSlashCommand={runLocal}
            history={history}
          />
        </div>
      </div>
      )}
    </section>
  );
}
