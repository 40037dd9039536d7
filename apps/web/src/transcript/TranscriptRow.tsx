// One row of the transcript: the person's message bubble, an agent's reply, or the divider that stands in
// for "/compact".

import { AttachmentChip, AttachmentPicture } from "../composer/Attachments";
import { createContext, memo, useContext, useState, type KeyboardEvent, type MouseEvent } from "react";
import { CopyButton } from "../artifacts/CopyButton";
import { TIcon } from "../artifacts/icons";
import { stripInlineImages } from "../composer/images";
import { isCompactCommand, isGoalClear } from "../composer/slash";
import type { Attachment, Message, Thread } from "../ipc/types";
import { MarkdownView } from "../markdown/MarkdownView";
import { timeOfDay, tokenCount } from "../shared/format";
import { Spinner } from "../shared/Spinner";
import { ApprovalList } from "./approvals";
import { ChangedFilesCard } from "./ChangedFilesCard";
import { ChecksCard } from "./ChecksCard";
import { ReplyFilesList } from "./ReplyFilesList";
import { useReplyFileFacts, type ChangeLike } from "./fileFacts";
import { ReplyTimeline } from "./ReplyTimeline";
import type { CompactionState } from "./rows";
import { replyActions } from "./rows";
import type { LiveFields } from "./timeline";

export interface RowContext {
  thread: Pick<Thread, "id" | "agent" | "projectId">;
  /** The project's working-tree changes; the same list object until the project changes on disk. */
  changes: readonly ChangeLike[];
  busy: boolean;
  checkpoints: ReadonlySet<string>;
  openedWith: ReadonlySet<string>;
  onOpenThread: ((threadId: string) => void) | null;
  onOpenFile: ((path: string, message: Message, mode: "diff" | "code") => void) | null;
  onShowChanges: ((message: Message) => void) | null;
  onRetry: ((message: Message) => void) | null;
  onRestore: ((message: Message) => void) | null;
  onFork: ((message: Message) => void) | null;
  onRevealMention: ((path: string) => void) | null;
}

export const RowContextValue = createContext<RowContext | null>(null);

export function CompactionDivider({ state, before }: { state: CompactionState; before: number | null }) {
  return (
    <div className="flex items-center gap-3 py-2 text-[length:var(--fs-xs)] text-fg-subtle" data-divider={state}>
      <span className="h-px flex-1 bg-border" />
      {state === "compacting" ? (
        <span className="flex items-center gap-1.5">
          <Spinner size={11} />
          Compacting context
        </span>
      ) : state === "stopped" ? (
        <span>Compaction stopped</span>
      ) : (
        <span>
          Context compacted{before !== null && ` · was ${tokenCount(before)} tokens`}
        </span>
      )}
      <span className="h-px flex-1 bg-border" />
    </div>
  );
}

// Long messages the person opened in full, kept while rows are recycled by the list.
const expanded = new Set<string>();

function collapsedText(text: string): string {
  const lines = text.split("\n");
  return lines.length > 40 ? lines.slice(0, 40).join("\n") : text.slice(0, 20_000);
}

function AttachmentLine({ attachment }: { attachment: Attachment }) {
  return attachment.kind === "image" ? <AttachmentPicture attachment={attachment} /> : <AttachmentChip attachment={attachment} />;
}

export const UserMessage = memo(function UserMessage({
  message,
  onRestore,
  onReveal,
}: {
  message: Message;
  onRestore: ((message: Message) => void) | null;
  onReveal: ((path: string) => void) | null;
}) {
  const [, setVersion] = useState(0);
  const display = stripInlineImages(message.text);
  const long = display.length > 20_000;
  const open = expanded.has(message.id);
  const shown = long && !open ? collapsedText(display) : display;
  const mention = (target: EventTarget | null) => (target instanceof Element ? target.closest("[data-mention]")?.getAttribute("data-mention") ?? null : null);
  const click = (event: MouseEvent) => {
    const path = mention(event.target);
    if (path !== null) onReveal?.(path);
  };
  const key = (event: KeyboardEvent) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    const path = mention(event.target);
    if (path === null) return;
    event.preventDefault();
    onReveal?.(path);
  };
  const toggle = () => {
    if (open) expanded.delete(message.id);
    else expanded.add(message.id);
    setVersion((version) => version + 1);
  };
  return (
    <div className="group ml-auto flex max-w-[75%] flex-col items-end gap-1">
      <div className="flex items-center gap-1 text-[length:var(--fs-xs)] text-fg-subtle">
        {onRestore && (
          <button
            type="button"
            title="Put the project's files back as they were before this message"
            className="btn btn-ghost opacity-0 group-hover:opacity-100 focus-visible:opacity-100"
            onClick={() => onRestore(message)}
          >
            <TIcon name="restore" size={12} />
            Restore
          </button>
        )}
        <span>
          You · {timeOfDay(message.createdAt)}
          {message.steer && " · Steer"}
        </span>
      </div>
      {message.attachments.length > 0 && (
        <div className="flex flex-wrap justify-end gap-1">
          {message.attachments.map((attachment) => (
            <AttachmentLine key={attachment.path} attachment={attachment} />
          ))}
        </div>
      )}
      {display !== "" && (
        <div
          className="rounded-2xl bg-[color-mix(in_srgb,var(--text)_10%,var(--bg-editor))] px-4 py-2.5 leading-[1.55] whitespace-pre-wrap"
          onClick={click}
          onKeyDown={key}
        >
          <MarkdownView text={shown} typed chips />
        </div>
      )}
      {long && (
        <button type="button" className="link text-[length:var(--fs-xs)]" onClick={toggle}>
          {open ? "Show less" : `Show full message (${Math.round(display.length / 1000)}k characters)`}
        </button>
      )}
    </div>
  );
});

/** The files cards of a reply that touched files in its project. */
function ReplyFiles({ message, context, openFile }: { message: Message; context: RowContext; openFile: (path: string) => void }) {
  const facts = useReplyFileFacts(message.id, context.thread.projectId, message.turn, message.files, context.changes);
  const showChanges = () => context.onShowChanges?.(message);
  return (
    <>
      <ReplyFilesList projectId={context.thread.projectId} changes={context.changes} facts={facts} onOpen={openFile} onShowChanges={showChanges} />
      <ChangedFilesCard turn={message.turn} paths={message.files} changes={context.changes} facts={facts} onOpen={openFile} onShowChanges={showChanges} />
    </>
  );
}

export interface ReplyViewProps {
  message: Message & LiveFields;
  context: RowContext;
  retryTarget: Message | null;
  arrived: boolean;
}

export const ReplyView = memo(function ReplyView({ message, context, retryTarget, arrived }: ReplyViewProps) {
  const { thread, busy, onRetry, onFork } = context;
  const clearsGoal = !!retryTarget && isGoalClear(retryTarget.text);
  const compacts = !!retryTarget && isCompactCommand(retryTarget.text);
  const streaming = message.status === "streaming";
  const actions = replyActions(message, clearsGoal);
  const openFile =
    context.onOpenFile && thread.projectId !== null
      ? (path: string) =>
          context.onOpenFile!(path, message, message.turn || context.changes.some((change) => change.path === path) ? "diff" : "code")
      : null;
  const referenced = new Set(message.parts.flatMap((part) => (part.type === "approval" ? [part.id] : [])));
  const loose = message.approvals.filter((approval) => !referenced.has(approval.id));
  return (
    <div className="flex flex-col gap-2.5">
      <ReplyTimeline
        message={message}
        agent={thread.agent}
        clearsGoal={clearsGoal}
        compacts={compacts}
        arrived={arrived}
        onOpenThread={context.onOpenThread}
        openFile={openFile}
        renderApprovals={(ids) => <ApprovalList threadId={thread.id} approvals={message.approvals.filter((approval) => ids.includes(approval.id))} />}
      />
      {loose.length > 0 && <ApprovalList threadId={thread.id} approvals={loose} />}
      {openFile && message.files.length > 0 && <ReplyFiles message={message} context={context} openFile={openFile} />}
      {thread.projectId !== null && message.checks && <ChecksCard threadId={thread.id} projectId={thread.projectId} messageId={message.id} checks={message.checks} />}
      {message.refusal && (
        <div role="alert" className="rounded-[var(--radius)] border border-warning bg-[color-mix(in_srgb,var(--warning)_10%,transparent)] p-3">
          <div className="flex items-center gap-2 font-medium">
            <TIcon name="shieldWarning" size={14} />
            Blocked by a safety classifier{message.refusal.category && ` · ${message.refusal.category}`}
          </div>
          <div className="whitespace-pre-wrap">{message.refusal.explanation}</div>
        </div>
      )}
      {message.error && (
        <div role="alert" className="rounded-[var(--radius)] bg-[color-mix(in_srgb,var(--danger)_10%,transparent)] p-3 whitespace-pre-wrap text-danger">
          {message.error}
        </div>
      )}
      {actions.shown && (
        <div
          className={`flex items-center gap-1 text-[length:var(--fs-xs)] text-fg-subtle ${streaming ? "invisible" : ""}`}
          aria-hidden={streaming || undefined}
          data-text-exclude=""
        >
          {actions.copy && <CopyButton text={message.text} />}
          {retryTarget && onRetry && (
            <button type="button" className="btn btn-ghost" disabled={busy} onClick={() => onRetry(retryTarget)}>
              <TIcon name="retry" size={12} />
              Retry
            </button>
          )}
          {onFork && (
            <button type="button" className="btn btn-ghost" onClick={() => onFork(message)}>
              <TIcon name="fork" size={12} />
              Fork
            </button>
          )}
          <span className="ml-1">{timeOfDay(message.createdAt)}</span>
        </div>
      )}
    </div>
  );
});

export function TranscriptRow({ message, previous, first }: { message: Message; previous: Message | null; first: boolean }) {
  const context = useContext(RowContextValue)!;
  const user = message.role === "user";
  return (
    <div role="article" aria-label={user ? "Your message" : "Reply"} className="px-6" data-message-id={message.id}>
      <div className={`mx-auto pb-5 ${first ? "pt-6" : ""} ${user ? "" : "max-w-[820px]"}`}>
        {user ? (
          <UserMessage
            message={message}
            onRestore={!context.busy && context.checkpoints.has(message.id) ? context.onRestore : null}
            onReveal={context.onRevealMention}
          />
        ) : (
          <ReplyView
            message={message}
            context={context}
            retryTarget={previous?.role === "user" ? previous : null}
            arrived={!context.openedWith.has(message.id)}
          />
        )}
      </div>
    </div>
  );
}
