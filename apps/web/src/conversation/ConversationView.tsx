// The main area for the selected chat: the transcript, the strips that ask the person for something or
// show running work, and the composer. It lays out what its hooks hold: drafts (./drafts), sending
// (./sending), approvals and questions (./approvals), the chat's pickers (./pickers), plan and goal
// (./planAndGoal), the queue (./queue), attaching (./attaching) and what Send does (./submit). It holds no
// engine state: the thread comes from the thread store, and every change goes out through a store.

import { useMemo, useRef } from "react";
import type { UpdateSettings } from "../app/settings";
import { Composer } from "../composer/Composer";
import { AccessPicker, CompactPicker, EffortPicker, ModelButton, RolePicker } from "../composer/Controls";
import type { DropSlot, QuoteSlot } from "../composer/insertion";
import { usageTotal, type UsageTotal } from "../composer/state";
import type { Message, Project, RuleScope, Settings, Thread } from "../ipc/types";
import type { FilePanelTab } from "../workspace/fileRequest";
import { capitalize, shortDuration, tokenCount } from "../shared/format";
import { rememberedWay } from "../strips/logic";
import { ApprovalBar, BackgroundTaskList, ChoiceCard, EmptyChat, GoalStrip, PlanReadyBar, PlanTasks, QueuedStrip, StripPresence } from "../strips/Strips";
import type { NewThreadOptions, ThreadStore } from "../threads/store";
import { LineagePanel } from "../lineage/LineagePanel";
import { ApprovalRulesValue } from "../transcript/approvals";
import { ChecksSettingsValue } from "../transcript/checks";
import { Transcript, type TranscriptProps } from "../transcript/Transcript";
import { useAfterFirstFrame } from "../app/firstFrame";
import { useApprovals } from "./approvals";
import { useAttaching } from "./attaching";
import { useChecksSettings } from "./checks";
import { useDraft, type DraftStore } from "./drafts";
import { useChatErrors } from "./errors";
import { useChatFacts } from "./facts";
import { useCheckpoints, useMessageActions } from "./messageActions";
import { planTitle, usePlanAndGoal } from "./planAndGoal";
import { usePickers } from "./pickers";
import { useProjectFolder } from "./project";
import { useQueue } from "./queue";
import { useDoubleEscape, useSending } from "./sending";
import { useSubmit } from "./submit";

export interface ConversationViewProps {
  thread: Thread | null;
  project: Project | null;
  store: ThreadStore;
  drafts: DraftStore;
  settings: Settings;
  updateSettings: UpdateSettings;
  newThreadOptions: NewThreadOptions;
  showUsage: boolean;
  actions?: TranscriptProps["actions"];
  /** The project's working-tree changes, for the files cards of the replies. */
  changes?: TranscriptProps["changes"];
  onOpenFolder?: () => void;
  /** The thread whose subagent this chat is, when it is still known. */
  parentThread?: Thread | null;
  onChangeFolder?: (projectId: string) => void;
  /** Starts a fresh chat in a project (or outside any), as "/new" asks. */
  onNewChat?: (projectId: string | null) => void;
  /** Opens the permission settings on a scope and rule, from an approval's rule menu. */
  onOpenPermissions?: (scope: RuleScope, ruleId: string | null) => void;
  /** Opens the file panel; files open only from a chat of a project. */
  onOpenCanvas?: (path: string | null, message: Message | null, tab: FilePanelTab | null) => void;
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

/** The transcript, a frame after the rest of the start's first screen (see useAfterFirstFrame). */
function LateTranscript(props: TranscriptProps) {
  return useAfterFirstFrame() ? <Transcript {...props} /> : <div className="min-h-0 flex-1" />;
}

export function ConversationView({ thread, project, store, drafts, settings, updateSettings, newThreadOptions: givenOptions, showUsage, actions, onOpenFolder, parentThread = null, onChangeFolder, onNewChat, onOpenPermissions, changes, onOpenCanvas }: ConversationViewProps) {
  const chatKey = thread?.id ?? "new";
  const dropSlot: DropSlot = useRef(null);
  const quoteSlot: QuoteSlot = useRef(null);
  const viewRef = useRef<HTMLElement>(null);
  const messages = thread?.messages ?? [];
  const projectPath = project?.path ?? null;
  const projectId = thread?.projectId ?? project?.id ?? null;
  // A chat without a project has no files to open.
  const canOpenFiles = !!onOpenCanvas && projectId !== null;
  const openMention = useMemo(() => (canOpenFiles ? (path: string) => onOpenCanvas!(path, null, "code") : undefined), [canOpenFiles, onOpenCanvas]);

  const { error: chatError, setError, attempt } = useChatErrors(chatKey);
  const checkSettings = useChecksSettings(settings.checks, updateSettings, (error) => setError(chatKey, error));
  const draft = useDraft(drafts, chatKey);
  const pickers = usePickers({ thread, store, settings, givenOptions, attempt });
  const sending = useSending({ chatKey, threadId: thread?.id ?? null, store, drafts, projectId: project?.id ?? null, projectPath, newThreadOptions: pickers.newThreadOptions, setError, onSent: pickers.roleUsed });
  const { dispatch, stop } = sending;

  const { queued, working, lastSettled, compacting, background, backgroundRunning, history } = useChatFacts(thread, sending.toShownChat);
  const checkpoints = useCheckpoints({ threadId: thread?.id ?? null, projectId: thread?.projectId ?? null, working, store });
  const messageActions = useMessageActions({ thread, working, projectPath, store, drafts, dispatch, attempt });
  const rowActions = useMemo(
    () => ({
      ...actions,
      ...messageActions,
      ...(canOpenFiles && { onOpenFile: (path: string, message: Message, mode: "diff" | "code") => onOpenCanvas!(path, message, mode) }),
    }),
    [actions, messageActions, canOpenFiles, onOpenCanvas],
  );
  const { missingFolder, files } = useProjectFolder(project);

  const approvals = useApprovals({ thread, project, chatKey, store, settings, updateSettings, setError, onOpenPermissions });
  const { asking, question, typingAnswer } = approvals;
  const planGoal = usePlanAndGoal({ thread, working, asking: !!asking, store, dispatch, setError });
  const { plan, planSteps, goal } = planGoal;
  const queue = useQueue({ thread, chatKey, queued, working, store, drafts, draft, projectPath, attempt });
  const { editing, shown, setShown } = queue;
  const attaching = useAttaching({ chatKey, drafts, projectPath, setShown, setError, view: viewRef, dropSlot });
  const { submit, runLocal, idle } = useSubmit({
    thread,
    chatKey,
    projectId,
    projectPath,
    store,
    drafts,
    settings,
    updateSettings,
    shown,
    editing: !!editing,
    saveEdit: queue.saveEdit,
    missingFolder,
    working,
    lastSettled,
    plan,
    implement: planGoal.implement,
    typingAnswer,
    answer: approvals.answer,
    sendDraft: sending.sendDraft,
    dispatch,
    stop,
    attempt,
    setError,
    openModelPicker: pickers.openModelPicker,
    onNewChat,
  });
  useDoubleEscape(working, chatKey, stop);

  const agent = pickers.agent;
  const controls = (
    <>
      <ModelButton kind={agent} model={pickers.model} kinds={pickers.offeredKinds} lists={pickers.lists} onPick={pickers.pickModel} openRequest={pickers.modelRequest} />
      <EffortPicker kind={agent} effort={pickers.effort} levels={pickers.levels} onPick={pickers.pickEffort} />
      <CompactPicker
        kind={agent}
        window={pickers.compactWindow}
        fallback={pickers.fallbackWindow}
        full={pickers.fullContext}
        context={pickers.contextNow}
        onPick={pickers.pickCompactWindow}
        onCompactNow={thread && messages.length > 0 && !working ? () => void dispatch("/compact", [], true, false, null) : undefined}
      />
      <AccessPicker mode={pickers.accessMode} onPick={pickers.pickAccess} />
      <RolePicker projectId={projectId} role={pickers.role} onPick={pickers.pickRole} />
    </>
  );

  const noAgents = !thread && settings.agents.length === 0;
  const error = chatError ?? (noAgents ? "No agents connected. Turn one on in Settings → Providers." : null);

  return (
    <section ref={viewRef} aria-label="Chat" className="relative flex min-h-0 min-w-0 flex-1 flex-col" onPasteCapture={attaching.onPaste}>
      {thread && (
        <h1 className="px-6 pt-4 text-lg font-semibold" data-testid="chat-title">
          {capitalize(thread.title)}
        </h1>
      )}
      {thread && messages.length > 0 ? (
        <ApprovalRulesValue.Provider value={approvals.approvalRules}>
          <ChecksSettingsValue.Provider value={checkSettings}>
            <LateTranscript thread={thread} busy={working} showUsage={showUsage} checkpoints={checkpoints} changes={changes} actions={rowActions} onQuote={(lines) => quoteSlot.current?.(lines)} />
          </ChecksSettingsValue.Provider>
        </ApprovalRulesValue.Provider>
      ) : (
        <EmptyChat kind={agent} project={project} onOpenFolder={onOpenFolder ?? (() => {})} onPrefill={(text) => drafts.change(chatKey, (held) => ({ ...held, text }))} />
      )}
      {thread && <LineagePanel thread={thread} working={working} onDisconnect={stop} onError={(message) => setError(chatKey, message)} onStopSubagent={(threadId, toolId) => store.stopSubagent(threadId, toolId)} />}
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
        <BackgroundTaskList tasks={background} onStop={(task) => thread && attempt(() => store.stopSubagent(thread.id, task.toolId))} />
        <StripPresence present={!!planSteps} key={`${chatKey}-plan`}>
          {planSteps && <PlanTasks steps={planSteps} />}
        </StripPresence>
        {plan !== null && <PlanReadyBar title={planTitle(plan)} onImplement={() => void planGoal.implement(false)} onImplementNew={() => void planGoal.implement(true)} />}
        {approvals.permissions.length > 0 && <ApprovalBar approvals={approvals.permissions} scopeName={approvals.scopeName} remembered={(approval) => rememberedWay(approval.kind)} onAnswer={approvals.answerPermission} />}
        {asking && question && !typingAnswer && (
          <ChoiceCard
            key={question.id}
            question={question.question}
            options={question.options.map((option) => option.label)}
            descriptions={question.options.map((option) => option.description)}
            confirm={settings.confirmAnswers}
            onPick={approvals.answer}
            onOwn={approvals.answerInComposer}
            onDismiss={approvals.dismissQuestion}
          />
        )}
        {idle && (
          <div className="mb-2 rounded-lg border border-border p-3 text-sm">
            <p>
              This session has been idle for {shortDuration(idle.idleMs)} and uses {tokenCount(idle.context)} tokens. Compact before continuing?
            </p>
            <div className="mt-2 flex items-center gap-2">
              <label className="flex flex-1 items-center gap-1">
                <input type="checkbox" checked={idle.dontAsk} onChange={(event) => idle.setDontAsk(event.target.checked)} /> Don't ask again
              </label>
              <button type="button" className="rounded border border-border px-2 py-1" onClick={() => idle.answer(false)}>
                Continue
              </button>
              <button type="button" className="rounded bg-accent px-2 py-1 text-on-accent" onClick={() => idle.answer(true)}>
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
              steerPressed={queue.steerFlash}
              onEdit={queue.editQueued}
              onRemove={queue.remove}
              onSteer={queue.steer}
              onResume={queue.resume}
              onCancelEdit={queue.cancelEdit}
            />
          )}
        </StripPresence>
        <StripPresence present={!!goal} key={`${chatKey}-goal`}>
          {goal && (
            <GoalStrip
              key={goal.startedAt}
              goal={goal}
              working={working}
              clearing={planGoal.clearing}
              clearError={planGoal.clearError}
              onStop={stop}
              onResume={planGoal.resumeGoal}
              onClear={planGoal.clearGoal}
            />
          )}
        </StripPresence>
        {thread && showUsage && <TokenLine total={usageTotal(messages)} warnAbove={settings.tokens.warnAbove} />}
        <div className={attaching.dropping ? "rounded-xl border border-dashed border-accent" : ""}>
          <Composer
            key={chatKey}
            draft={shown.text}
            onChange={(text) => setShown((draft) => ({ ...draft, text }))}
            onSubmit={submit}
            attachments={shown.attachments}
            onRemoveAttachment={(path) => setShown((draft) => ({ ...draft, attachments: draft.attachments.filter((a) => a.path !== path) }))}
            onAttachPaths={(paths) => void attaching.attachPaths(paths, null)}
            role={pickers.role}
            working={working}
            backgroundRunning={backgroundRunning}
            sending={sending.sending}
            compacting={compacting}
            disabled={noAgents || !!missingFolder}
            deferFocus={!!asking && !!question && !typingAnswer}
            error={error}
            goalActive={goal?.status === "active"}
            steerWhileWorking={settings.steerWhileWorking}
            canSteerQueued={working && queued.length > 0}
            editingQueued={!!editing}
            canQueueFollowUp={queued.length === 0}
            onSteerQueued={queue.steerFirst}
            onEditLatestQueued={queue.editLatest}
            onStop={stop}
            dropSlot={dropSlot}
            quoteSlot={quoteSlot}
            controls={controls}
            agentKind={agent}
            projectId={projectId}
            slashCommands={thread?.slashCommands}
            projectFiles={files}
            onOpenFile={openMention}
            onSelectSlashCommand={runLocal}
            history={history}
          />
        </div>
      </div>
      )}
    </section>
  );
}
