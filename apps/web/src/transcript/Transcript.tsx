// The transcript of a chat: a virtualised list of its rows that follows the end while the agent writes,
// shows itself only once it rests at its end, and offers a jump to the latest message.

import { LegendList, type LegendListRef } from "@legendapp/list/react";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import { TIcon } from "../artifacts/icons";
import type { Message, Thread } from "../ipc/types";
import { QuoteButton } from "./QuoteButton";
import { compactionState, contextBefore, displayedMessages, messageKind } from "./rows";
import { useScrollFollowing } from "./scroll";
import { registerShortcuts } from "../shortcuts/service";
import { copySelection, quoteLines } from "./selection";
import { CompactionDivider, RowContextValue, TranscriptRow, type RowContext } from "./TranscriptRow";

export interface TranscriptProps {
  thread: Thread;
  busy: boolean;
  showUsage: boolean;
  checkpoints?: ReadonlySet<string>;
  changes?: RowContext["changes"];
  actions?: Partial<Pick<RowContext, "onOpenThread" | "onOpenFile" | "onShowChanges" | "onRetry" | "onRestore" | "onFork" | "onRevealMention">>;
  onQuote?: (lines: string[]) => void;
}

const noIds: ReadonlySet<string> = new Set();

/**
 * How many of the latest rows the list holds when a thread opens, and how many more it takes each time the
 * person scrolls near the oldest of them. The list's own bookkeeping walks every row it holds, so a thread of
 * a hundred thousand messages opens and streams as fast as one of a thousand.
 */
export const SHOWN_ROWS = 1_000;

/** What every row reads of the list: the displayed messages and the facts computed over all of them. */
interface ListFacts {
  messages: readonly Message[];
  /** Where the list's first row sits among the messages. */
  offset: number;
  /** The context tokens in force before a row; worked out only when a divider asks. */
  before: (index: number) => number | null;
  busy: boolean;
  showUsage: boolean;
}
const ListFactsValue = createContext<ListFacts | null>(null);

/**
 * The ids of the rows, kept as the same array while they are unchanged: the list then sees no new data
 * while text streams into a reply (its cost grows with the number of rows), and the mounted rows read
 * the new messages through context.
 */
function useStableIds(messages: readonly Message[]): string[] {
  const held = useRef<string[]>([]);
  const current = held.current;
  let same = current.length === messages.length;
  for (let index = messages.length - 1; same && index >= 0; index--) same = current[index] === messages[index].id;
  if (!same) held.current = messages.map((message) => message.id);
  return held.current;
}

function Row({ id, index }: { id: string; index: number }) {
  const { messages, offset, before, busy, showUsage } = useContext(ListFactsValue)!;
  const position = offset + index;
  const message = messages[position]?.id === id ? messages[position] : messages.find((held) => held.id === id);
  if (!message) return <div />;
  const at = messages[position] === message ? position : messages.indexOf(message);
  switch (messageKind(message)) {
    case "absent":
      return <div />;
    case "divider":
      return (
        <div className="px-6">
          <CompactionDivider state={compactionState(messages, at, busy)} before={showUsage ? before(at) : null} />
        </div>
      );
    default:
      return <TranscriptRow message={message} previous={messages[at - 1] ?? null} first={at === 0} />;
  }
}

const renderRow = ({ item, index }: { item: string; index: number }) => <Row id={item} index={index} />;

function TranscriptList({ thread, busy, showUsage, checkpoints = noIds, changes = [], actions = {}, onQuote }: TranscriptProps) {
  // The store changes a long thread's message list in place and gives the thread a new identity, so the
  // rows follow the thread object.
  const messages = useMemo(() => displayedMessages(thread.messages), [thread]); // eslint-disable-line react-hooks/exhaustive-deps
  const before = useMemo(() => {
    let all: (number | null)[] | null = null;
    return (index: number) => (all ??= contextBefore(messages))[index] ?? null;
  }, [thread]); // eslint-disable-line react-hooks/exhaustive-deps
  // The messages present when the thread was first shown; replies not among them arrived while it was open.
  const [openedWith] = useState(() => new Set(thread.messages.map((message) => message.id)));
  const list = useRef<LegendListRef>(null);
  const root = useRef<HTMLDivElement>(null);
  const { atEnd, settled } = useScrollFollowing(list, messages);
  // The oldest message the list holds; a list that shrank still holds the latest rows.
  const [shownFrom, setShownFrom] = useState(() => Math.max(0, messages.length - SHOWN_ROWS));
  const offset = Math.min(shownFrom, Math.max(0, messages.length - SHOWN_ROWS));
  const shown = useMemo(() => (offset ? messages.slice(offset) : messages), [messages, offset]);
  const settledNow = useRef(settled);
  settledNow.current = settled;
  const showEarlier = useCallback(() => {
    // Not while the freshly opened list is still finding its end.
    if (!settledNow.current || offset === 0) return;
    setShownFrom(Math.max(0, offset - SHOWN_ROWS));
  }, [offset]);

  const context = useMemo<RowContext>(
    () => ({
      thread: { id: thread.id, agent: thread.agent, projectId: thread.projectId },
      changes,
      busy,
      checkpoints,
      openedWith,
      onOpenThread: actions.onOpenThread ?? null,
      onOpenFile: actions.onOpenFile ?? null,
      onShowChanges: actions.onShowChanges ?? null,
      onRetry: actions.onRetry ?? null,
      onRestore: actions.onRestore ?? null,
      onFork: actions.onFork ?? null,
      onRevealMention: actions.onRevealMention ?? null,
    }),
    [thread.id, thread.agent, thread.projectId, changes, busy, checkpoints, openedWith, actions],
  );

  useEffect(() => {
    const element = root.current;
    if (!element) return;
    const copy = (event: ClipboardEvent) => copySelection(element, event);
    element.addEventListener("copy", copy);
    return () => element.removeEventListener("copy", copy);
  }, []);

  const quote = useRef(onQuote);
  quote.current = onQuote;
  useEffect(
    () =>
      registerShortcuts({
        "transcript.selectAll": () => {
          const element = root.current;
          const selection = document.getSelection();
          if (!element || !selection) return;
          const range = document.createRange();
          range.selectNodeContents(element);
          selection.removeAllRanges();
          selection.addRange(range);
        },
        "transcript.clearSelection": () => document.getSelection()?.removeAllRanges(),
        "transcript.quoteSelection": () => {
          const lines = root.current ? quoteLines(root.current) : null;
          if (lines) quote.current?.(lines);
        },
      }),
    [],
  );

  const ids = useStableIds(shown);
  // Keyed by the thread, whose identity changes with every change of its messages.
  const facts = useMemo<ListFacts>(() => ({ messages, offset, before, busy, showUsage }), [thread, offset, before, busy, showUsage]); // eslint-disable-line react-hooks/exhaustive-deps
  const roles = useRef(shown);
  roles.current = shown;

  return (
    <div
      ref={root}
      role="log"
      aria-label="Conversation"
      aria-live="off"
      tabIndex={-1}
      data-shortcut-context="transcriptFocus"
      data-settled={settled ? "true" : "false"}
      className="relative flex min-h-0 flex-1 flex-col outline-none"
      style={{ visibility: settled ? "visible" : "hidden" }}
    >
      <RowContextValue.Provider value={context}>
        <ListFactsValue.Provider value={facts}>
        <LegendList
          ref={list}
          data={ids}
          renderItem={renderRow}
          keyExtractor={(id) => id}
          getItemType={(_, index) => roles.current[index]?.role ?? "assistant"}
          estimatedItemSize={90}
          initialScrollAtEnd
          maintainScrollAtEnd
          maintainVisibleContentPosition
          onStartReached={showEarlier}
          onStartReachedThreshold={2}
          extraData={context}
          style={{ flex: 1, minHeight: 0, overflowAnchor: "none", overflowX: "hidden" }}
        />
        </ListFactsValue.Provider>
      </RowContextValue.Provider>
      {!atEnd && (
        <button
          type="button"
          aria-label="Jump to latest message"
          title="Jump to latest message"
          className="absolute bottom-3 left-1/2 flex size-8 -translate-x-1/2 items-center justify-center rounded-full border border-border bg-panel shadow-[var(--shadow-popup)]"
          onClick={() => list.current?.scrollToEnd({ animated: true })}
        >
          <TIcon name="arrowDown" size={14} />
        </button>
      )}
      {onQuote && <QuoteButton root={root} onQuote={onQuote} />}
    </div>
  );
}

/** A fresh list per thread: its first-shown messages, settling and scroll state belong to one chat. */
export function Transcript(props: TranscriptProps) {
  return <TranscriptList key={props.thread.id} {...props} />;
}
