// The interface's copy of every thread and sidebar folder, kept current by the engine's "agent-event"
// stream, and the operations that change them. Each operation calls its command first and changes the copy
// only once the command succeeded; every change is applied to the latest copy, so an event heard while a
// command is in flight is never lost.

import { commands, profileMark, threadStartReads, timingOn, type ThreadStartReads } from "../ipc";
import type { AccessMode, AgentEvent, AgentEventEnvelope, AgentKind, Attachment, ChatBackground, Folder, Message, RuleRef, Thread } from "../ipc/types";
import { agentKinds, agentLabels } from "../shared/labels";
import { applyAgentEvent, insertMessage } from "./reducer";

export interface HeldThread extends Thread {
  /** Came from the list with a reduced message list; the full thread is fetched when it is selected. */
  partial?: boolean;
}

export interface NewThreadOptions {
  agent: AgentKind;
  model: string | null;
  accessMode: AccessMode;
  effort: string | null;
  compactWindow: number | null;
  planMode?: boolean;
  role?: string | null;
}

export interface StoreState {
  threads: HeldThread[];
  folders: Folder[];
  selectedId: string | null;
  /** The thread whose full copy is being fetched for selection. */
  openingId: string | null;
  /** The start's thread list has come (or failed): until then the list is not known to be empty. */
  listed: boolean;
}

type Listener = () => void;

const FLUSH_MS = 100;
const BACKGROUND_FLUSH_MS = 1000;

export const reservedFolderMessage = (label: string) =>
  `"${label}" is reserved for sorting tasks by provider; undoing that sort would empty and remove this folder. Pick another name.`;

export function newId(): string {
  const crypto = globalThis.crypto;
  if (crypto && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".replace(/[xy]/g, (c) => {
    const r = (Math.random() * 16) | 0;
    return (c === "x" ? r : (r & 0x3) | 0x8).toString(16);
  });
}

/**
 * The list's copies of settled last messages, which the engine cuts to their id, role, times and end
 * state (no text, parts or tool calls), and the copies events made of them. Only the opened thread's
 * fetch brings such a message whole. A message that streams, is queued, runs a background task or waits
 * for an approval comes whole, as events still change it.
 */
const cutMessages = new WeakSet<Message>();

export function isCut(message: Message): boolean {
  return cutMessages.has(message);
}

function settled(message: Message): boolean {
  return (
    message.status !== "streaming" &&
    !message.queued &&
    !message.background?.some((task) => task.status === "running" || task.status === "waiting") &&
    !message.approvals?.some((approval) => approval.status === "pending")
  );
}

const notYet = Symbol("not yet");

/** The value of a read that has already come, or null when it is still on its way or failed. */
async function ifArrived<T>(read: Promise<T>): Promise<T | null> {
  try {
    // A settled read wins the race: its answer is queued before the marker's.
    const value = await Promise.race([read, Promise.resolve(notYet)]);
    return value === notYet ? null : (value as T);
  } catch {
    return null;
  }
}

/**
 * The list's members and order; a thread held in full keeps its messages and stays full. The fetched
 * records are a fresh answer that nothing else holds, so they are marked in place: the list may hold ten
 * thousand threads, and a copy of each would only slow the start.
 */
export function mergeList(held: readonly HeldThread[], fetched: readonly Thread[]): HeldThread[] {
  const full = new Map<string, HeldThread>();
  for (const thread of held) if (!thread.partial) full.set(thread.id, thread);
  return fetched.map((thread) => {
    const mine = full.get(thread.id);
    if (mine) return { ...thread, messages: mine.messages, partial: false };
    const listed = thread as HeldThread;
    listed.partial = true;
    const last = listed.messages.at(-1);
    if (last && settled(last)) cutMessages.add(last);
    return listed;
  });
}

/**
 * A fetched full thread over a held partial one: the fetched messages in their order, each replaced by the
 * held copy of the same id, then the held ones the fetch lacks. A held copy that is cut gives way to the
 * fetched one, which is whole. Thread fields that events changed while the fetch was under way (`before`
 * is the held thread when it started) keep their newer values.
 */
export function mergeFull(held: HeldThread, fetched: Thread, before: HeldThread = held): HeldThread {
  const mine = new Map(held.messages.filter((message) => !cutMessages.has(message)).map((message) => [message.id, message]));
  const messages = fetched.messages.map((message) => mine.get(message.id) ?? message);
  const fetchedIds = new Set(fetched.messages.map((message) => message.id));
  for (const message of held.messages) if (!fetchedIds.has(message.id) && !cutMessages.has(message)) messages.push(message);
  const merged: HeldThread = { ...fetched, messages, partial: false };
  for (const key of Object.keys(held) as (keyof HeldThread)[]) {
    if (key === "messages" || key === "partial") continue;
    if (held[key] !== before[key]) (merged as unknown as Record<string, unknown>)[key] = held[key];
  }
  return merged;
}

/**
 * An event applied to a held thread. Changes of one message replace that message inside the held list
 * instead of copying the list: a streamed delta costs the same in a chat of a hundred messages as in one of
 * a hundred thousand. The thread record is still new, so screens see the change; they compare threads and
 * messages, never the message list itself.
 */
export function applyHeld(thread: HeldThread, event: AgentEvent): HeldThread {
  if (!("messageId" in event) || event.type === "messageRemoved") return applyAgentEvent(thread, event) as HeldThread;
  const { messages } = thread;
  let at = messages.length - 1;
  while (at >= 0 && messages[at].id !== event.messageId) at--;
  if (at < 0) return thread;
  const changed = applyAgentEvent({ ...thread, messages: [messages[at]] }, event).messages[0];
  if (changed === messages[at]) return thread;
  // A cut message an event changed is still cut ("messageEdited", which brings it whole, comes not here).
  if (cutMessages.has(messages[at])) cutMessages.add(changed);
  messages[at] = changed;
  return { ...thread, messages };
}

function isLive(thread: Thread): boolean {
  return thread.archivedAt === null && !thread.parent;
}

export class ThreadStore {
  private state: StoreState = { threads: [], folders: [], selectedId: null, openingId: null, listed: false };
  private readonly listeners = new Set<Listener>();
  private queue: AgentEventEnvelope[] = [];
  private fastTimer: ReturnType<typeof setTimeout> | null = null;
  private slowTimer: ReturnType<typeof setTimeout> | null = null;
  private askedId: string | null = null;
  private askedCount = 0;
  /** Per project: the threads a sort by provider moved, with the folder each had before. */
  private readonly sortMemory = new Map<string, { id: string; folderId: string | null }[]>();
  private disposed = false;
  private started = false;

  constructor(private readonly activeProjectId: string | null = null) {}

  get snapshot(): StoreState {
    return this.state;
  }

  get selected(): HeldThread | null {
    const id = this.state.selectedId;
    return id === null ? null : (this.state.threads.find((thread) => thread.id === id) ?? null);
  }

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): StoreState => this.state;

  private set(change: Partial<StoreState>): void {
    if (this.disposed) return;
    const before = this.state.selectedId;
    this.state = { ...this.state, ...change };
    if (this.state.selectedId !== before && this.state.selectedId !== null) {
      commands.setLastThread(this.state.selectedId).catch(() => {});
    }
    for (const listener of [...this.listeners]) listener();
    // Whatever waited for the old selection's pace reaches the newly selected thread at once.
    if (this.state.selectedId !== before && this.queue.length) this.flush();
  }

  private updateThreads(change: (threads: HeldThread[]) => HeldThread[]): void {
    this.set({ threads: change(this.state.threads) });
  }

  private updateThread(id: string, change: (thread: HeldThread) => HeldThread): void {
    this.updateThreads((threads) => threads.map((thread) => (thread.id === id ? change(thread) : thread)));
  }

  dispose(): void {
    this.disposed = true;
    if (this.fastTimer) clearTimeout(this.fastTimer);
    if (this.slowTimer) clearTimeout(this.slowTimer);
    this.listeners.clear();
  }

  // Start-up. Messages still queued from an earlier run are left alone: a reload while a turn runs must
  // not delete the person's follow-ups, and the engine settles its own queues when it starts.
  // `onReads` is handed the start's reads as they are taken, for the reads other stores start from.
  async start(onReads?: (reads: ThreadStartReads) => void): Promise<void> {
    if (this.started) return;
    this.started = true;
    const reads = threadStartReads();
    onReads?.(reads);
    const [listed, folders, last] = await reads.lists;
    const lastId = last.status === "fulfilled" ? last.value : null;
    // The last open thread was asked for with the list, and a big workspace's list takes longer: when
    // that thread has come already, the list, the thread in full and the selection are set at once, so
    // the workspace's first full screen renders once rather than first without its open thread.
    const opened = lastId === null ? null : await ifArrived(reads.opened);
    // Fresh records that nothing else holds yet: searched and changed in place, not copied, as the list
    // may hold ten thousand.
    const threads = mergeList(this.state.threads, listed.status === "fulfilled" ? listed.value : []);
    const first =
      threads.find((thread) => thread.id === lastId && thread.archivedAt === null) ??
      (this.activeProjectId === null ? undefined : threads.find((thread) => thread.projectId === this.activeProjectId && thread.archivedAt === null));
    const listedFolders = folders.status === "fulfilled" ? folders.value : this.state.folders;
    if (first && opened && first.id === lastId) {
      if (first.partial) threads[threads.indexOf(first)] = mergeFull(first, opened, first);
      this.askedId = first.id;
      this.set({ threads, folders: listedFolders, selectedId: first.id, listed: true });
      profileMark("boot:threads-set");
      profileMark("boot:thread-selected");
      return;
    }
    this.set({ threads, folders: listedFolders, listed: true });
    profileMark("boot:threads-set");
    if (!first) return;
    const askedBefore = this.askedCount;
    try {
      // The last open thread was asked for with the list.
      const full = (first.id === lastId ? await reads.opened : null) ?? (await commands.getThread(first.id));
      this.mergeFetched(first.id, full, first);
    } catch {
      // Shown from the list copy; selecting it fetches again.
    }
    if (this.askedCount === askedBefore) {
      this.askedId = first.id;
      this.set({ selectedId: first.id });
      profileMark("boot:thread-selected");
    }
  }

  private mergeFetched(id: string, full: Thread, before: HeldThread): void {
    this.updateThread(id, (held) => (held.partial ? mergeFull(held, full, before) : held));
  }

  async reload(): Promise<void> {
    const [threads, folders] = await Promise.all([commands.listThreads(), commands.listFolders()]);
    this.set({ threads: mergeList(this.state.threads, threads), folders });
  }

  private async refreshList(): Promise<void> {
    const threads = await commands.listThreads();
    this.updateThreads((held) => mergeList(held, threads));
  }

  async select(id: string | null): Promise<void> {
    this.askedId = id;
    this.askedCount++;
    const thread = id === null ? undefined : this.state.threads.find((held) => held.id === id);
    if (id === null || !thread?.partial) {
      this.set({ selectedId: id, openingId: null });
      return;
    }
    this.set({ openingId: id });
    try {
      const full = await commands.getThread(id);
      this.mergeFetched(id, full, thread);
    } catch {
      // The list copy is shown.
    }
    if (this.askedId !== id) return;
    this.set({ selectedId: id, openingId: null });
  }

  // Events ---------------------------------------------------------------------------------------------

  receive(envelope: AgentEventEnvelope): void {
    this.queue.push(envelope);
    const { type } = envelope.event;
    if (type === "titleUpdated") {
      this.flush();
      return;
    }
    const background = (type === "textDelta" || type === "thinking") && envelope.threadId !== this.state.selectedId;
    if (!background && !this.fastTimer) {
      if (this.slowTimer) {
        clearTimeout(this.slowTimer);
        this.slowTimer = null;
      }
      this.fastTimer = setTimeout(() => this.flush(), FLUSH_MS);
    }
    if (!this.fastTimer && !this.slowTimer) this.slowTimer = setTimeout(() => this.flush(), BACKGROUND_FLUSH_MS);
  }

  flush(): void {
    if (this.fastTimer) clearTimeout(this.fastTimer);
    if (this.slowTimer) clearTimeout(this.slowTimer);
    this.fastTimer = this.slowTimer = null;
    const queue = this.queue;
    this.queue = [];
    if (!queue.length) return;
    const timed = timingOn();
    const start = timed ? performance.now() : 0;
    let threads = this.state.threads;
    // One index for the whole batch; threads added or removed rebuild it.
    let index = new Map(threads.map((thread, at) => [thread.id, at]));
    let changed = false;
    for (const { threadId, event } of queue) {
      if (event.type === "threadCreated") {
        if (index.has(event.thread.id)) continue;
        threads = [{ ...event.thread, partial: false }, ...threads];
        index = new Map(threads.map((thread, at) => [thread.id, at]));
        changed = true;
      } else if (event.type === "threadDeleted") {
        if (!index.has(threadId)) continue;
        threads = threads.filter((thread) => thread.id !== threadId);
        index = new Map(threads.map((thread, at) => [thread.id, at]));
        changed = true;
      } else {
        const at = index.get(threadId);
        if (at === undefined) continue;
        const next = applyHeld(threads[at], event);
        if (next === threads[at]) continue;
        if (threads === this.state.threads) threads = threads.slice();
        threads[at] = next;
        changed = true;
      }
    }
    if (timed) performance.measure("store:flush", { start, end: performance.now(), detail: { events: queue.length } });
    if (!changed) return;
    const selectedGone = this.state.selectedId !== null && !index.has(this.state.selectedId);
    this.set(selectedGone ? { threads, selectedId: null } : { threads });
  }

  // Operations -----------------------------------------------------------------------------------------

  async createThread(projectId: string | null, options: NewThreadOptions): Promise<HeldThread> {
    const id = newId();
    const local: HeldThread = {
      id,
      title: projectId === null ? "New chat" : "New task",
      projectId,
      folderId: null,
      agent: options.agent,
      model: options.model,
      accessMode: options.accessMode,
      effort: options.effort,
      compactWindow: options.compactWindow,
      planMode: options.planMode ?? false,
      role: options.role ?? null,
      createdAt: Date.now(),
      messages: [],
      slashCommands: [],
      background: null,
      sessionId: null,
      goal: null,
      archivedAt: null,
      importedFrom: null,
      contextPending: false,
      favorite: false,
      pinned: false,
      parent: null,
      partial: false,
    };
    this.askedId = id;
    this.askedCount++;
    this.set({ threads: [local, ...this.state.threads], selectedId: id, openingId: null });
    let created: Thread;
    try {
      created = await commands.createThread(
        id,
        projectId,
        options.agent,
        options.model,
        options.accessMode,
        options.effort,
        options.compactWindow,
        options.planMode ?? false,
      );
      if (options.role) await commands.setThreadRole(created.id, options.role);
    } catch (error) {
      this.set({
        threads: this.state.threads.filter((thread) => thread.id !== id),
        selectedId: this.state.selectedId === id ? null : this.state.selectedId,
      });
      throw error;
    }
    const held = this.state.threads.find((thread) => thread.id === id);
    let messages = created.messages;
    for (const message of held?.messages ?? []) messages = insertMessage(messages, message);
    const result: HeldThread = { ...created, role: options.role ?? created.role ?? null, messages, partial: false };
    this.updateThreads((threads) => (held ? threads.map((thread) => (thread.id === id ? result : thread)) : [result, ...threads]));
    return result;
  }

  async deleteThread(id: string): Promise<void> {
    await commands.deleteThread(id);
    this.set({
      threads: this.state.threads.filter((thread) => thread.id !== id),
      selectedId: this.state.selectedId === id ? null : this.state.selectedId,
    });
  }

  async setThreadArchived(id: string, archived: boolean): Promise<void> {
    await commands.setThreadArchived(id, archived);
    this.set({
      threads: this.state.threads.map((thread) => (thread.id === id ? { ...thread, archivedAt: archived ? Date.now() : null } : thread)),
      selectedId: archived && this.state.selectedId === id ? null : this.state.selectedId,
    });
  }

  async renameThread(id: string, title: string): Promise<void> {
    await commands.renameThread(id, title);
    this.updateThread(id, (thread) => ({ ...thread, title }));
  }

  async setFavorite(ids: string[], on: boolean): Promise<void> {
    for (const id of ids) await commands.setThreadFavorite(id, on);
    const set = new Set(ids);
    this.updateThreads((threads) => threads.map((thread) => (set.has(thread.id) ? { ...thread, favorite: on } : thread)));
  }

  async setPinned(ids: string[], on: boolean): Promise<void> {
    for (const id of ids) await commands.setThreadPinned(id, on);
    const set = new Set(ids);
    this.updateThreads((threads) => threads.map((thread) => (set.has(thread.id) ? { ...thread, pinned: on } : thread)));
  }

  async clearThread(id: string): Promise<void> {
    await commands.clearThread(id);
    this.updateThread(id, (thread) => ({ ...thread, messages: [], sessionId: null, goal: null }));
  }

  /** The ids of the thread's messages whose checkpoint can put the project's files back. */
  async checkpoints(threadId: string): Promise<string[]> {
    return commands.checkpoints(threadId);
  }

  async restoreCheckpoint(threadId: string, messageId: string): Promise<void> {
    const thread = await commands.restoreCheckpoint(threadId, messageId);
    this.updateThread(threadId, () => ({ ...thread, partial: false }));
  }

  async forkThread(threadId: string, messageId: string): Promise<void> {
    const thread = await commands.forkThread(threadId, messageId);
    this.askedId = thread.id;
    this.askedCount++;
    this.set({ threads: [{ ...thread, partial: false }, ...this.state.threads], selectedId: thread.id, openingId: null });
  }

  async createFolder(projectId: string): Promise<Folder> {
    const folder = await commands.createFolder(projectId, "New folder");
    this.set({ folders: [...this.state.folders, folder] });
    return folder;
  }

  async renameFolder(id: string, name: string): Promise<void> {
    const reserved = agentKinds.map((kind) => agentLabels[kind]).find((label) => label.toLowerCase() === name.toLowerCase());
    if (reserved) throw new Error(reservedFolderMessage(reserved));
    await commands.renameFolder(id, name);
    this.set({ folders: this.state.folders.map((folder) => (folder.id === id ? { ...folder, name } : folder)) });
  }

  async removeFolder(id: string): Promise<void> {
    await commands.removeFolder(id);
    this.set({ folders: this.state.folders.filter((folder) => folder.id !== id) });
    await this.refreshList();
  }

  async reorderThreads(ids: string[], folderId: string | null): Promise<void> {
    await commands.reorderThreads(ids, folderId);
    await this.refreshList();
  }

  async sortByAgent(projectId: string): Promise<void> {
    const threads = this.state.threads.filter((thread) => thread.projectId === projectId && isLive(thread));
    try {
      for (const kind of agentKinds) {
        const mine = threads.filter((thread) => thread.agent === kind);
        if (!mine.length) continue;
        const label = agentLabels[kind];
        let folder = this.state.folders.find((held) => held.projectId === projectId && held.name === label);
        if (!folder) {
          folder = await commands.createFolder(projectId, label);
          this.set({ folders: [...this.state.folders, folder] });
        }
        await commands.reorderThreads(
          mine.map((thread) => thread.id),
          folder.id,
        );
      }
    } finally {
      const memory = this.sortMemory.get(projectId) ?? [];
      const known = new Set(memory.map((entry) => entry.id));
      for (const thread of threads) if (!known.has(thread.id)) memory.push({ id: thread.id, folderId: thread.folderId });
      this.sortMemory.set(projectId, memory);
      await this.refreshList().catch(() => {});
    }
  }

  async undoSortByAgent(projectId: string): Promise<void> {
    try {
      const sortFolders = new Set(
        this.state.folders.filter((folder) => folder.projectId === projectId && agentKindOfLabel(folder.name)).map((folder) => folder.id),
      );
      const existing = new Set(this.state.folders.map((folder) => folder.id));
      const memory = this.sortMemory.get(projectId) ?? [];
      const remembered = new Map(memory.map((entry, at) => [entry.id, { folderId: entry.folderId, at }]));
      const threads = this.state.threads.filter((thread) => thread.projectId === projectId && isLive(thread));
      const groups = new Map<string | null, HeldThread[]>();
      for (const thread of threads) {
        let target: string | null = null;
        if (thread.folderId !== null && !sortFolders.has(thread.folderId)) target = thread.folderId;
        else {
          const before = remembered.get(thread.id)?.folderId ?? null;
          if (before !== null && !sortFolders.has(before) && existing.has(before)) target = before;
        }
        groups.set(target, [...(groups.get(target) ?? []), thread]);
      }
      for (const [target, members] of groups) {
        if (members.every((thread) => thread.folderId === target)) continue;
        const order = (thread: HeldThread) => remembered.get(thread.id)?.at ?? Number.MAX_SAFE_INTEGER;
        const ids = [...members].sort((a, b) => order(a) - order(b)).map((thread) => thread.id);
        await commands.reorderThreads(ids, target);
      }
      const all = await commands.listThreads();
      for (const folderId of sortFolders) {
        if (!all.some((thread) => thread.folderId === folderId)) await commands.removeFolder(folderId);
      }
      this.sortMemory.delete(projectId);
    } finally {
      const [folders, threads] = await Promise.allSettled([commands.listFolders(), commands.listThreads()]);
      if (folders.status === "fulfilled") this.set({ folders: folders.value });
      if (threads.status === "fulfilled") this.updateThreads((held) => mergeList(held, threads.value));
    }
  }

  async setModel(id: string, agent: AgentKind, model: string | null): Promise<void> {
    await commands.setThreadModel(id, agent, model);
    this.updateThread(id, (thread) => ({ ...thread, agent, model }));
  }

  async setAccessMode(id: string, mode: AccessMode): Promise<void> {
    await commands.setThreadAccessMode(id, mode);
    this.updateThread(id, (thread) => ({ ...thread, accessMode: mode }));
  }

  async setPlanMode(id: string, on: boolean): Promise<void> {
    await commands.setThreadPlanMode(id, on);
    this.updateThread(id, (thread) => ({ ...thread, planMode: on }));
  }

  async setEffort(id: string, effort: string | null): Promise<void> {
    await commands.setThreadEffort(id, effort);
    this.updateThread(id, (thread) => ({ ...thread, effort }));
  }

  async setCompactWindow(id: string, window: number | null): Promise<void> {
    await commands.setThreadCompactWindow(id, window);
    this.updateThread(id, (thread) => ({ ...thread, compactWindow: window }));
  }

  async setRole(id: string, role: string | null): Promise<void> {
    await commands.setThreadRole(id, role);
    this.updateThread(id, (thread) => ({ ...thread, role }));
  }

  async setBackground(id: string, background: ChatBackground | null): Promise<void> {
    await commands.setThreadBackground(id, background);
    this.updateThread(id, (thread) => ({ ...thread, background }));
  }

  private placeMessage(threadId: string, message: Message): void {
    this.updateThread(threadId, (thread) => ({ ...thread, messages: insertMessage(thread.messages, message) }));
  }

  /**
   * Sends a message to the chat the caller names (`threadId`), or to a new thread in the project when it
   * names none. The selection is never read: the person may have moved to another chat meanwhile.
   */
  async send(
    threadId: string | null,
    text: string,
    attachments: Attachment[],
    options: NewThreadOptions,
    projectId: string | null,
    queue: boolean,
    onTarget?: (id: string) => void,
  ): Promise<Message> {
    const target = threadId ?? (await this.createThread(projectId, options)).id;
    onTarget?.(target);
    const message = await commands.sendMessage(target, text, attachments, queue);
    this.placeMessage(target, message);
    return message;
  }

  // Turn operations. The engine reports what they change as events, so the copy waits for those.

  cancelTurn(threadId: string): Promise<void> {
    return commands.cancelTurn(threadId);
  }

  stopSubagent(threadId: string, toolId: string): Promise<void> {
    return commands.stopSubagent(threadId, toolId);
  }

  stopGoal(threadId: string): Promise<void> {
    return commands.stopGoal(threadId);
  }

  respondApproval(threadId: string, approvalId: string, allow: boolean, answers?: Record<string, string[]>, rule?: RuleRef): Promise<void> {
    return commands.respondApproval(threadId, approvalId, allow, answers, rule);
  }

  removeQueued(threadId: string, messageId: string): Promise<void> {
    return commands.removeQueued(threadId, messageId);
  }

  editQueued(threadId: string, messageId: string, text: string, attachments: Attachment[]): Promise<void> {
    return commands.editQueued(threadId, messageId, text, attachments);
  }

  steerQueued(threadId: string, messageId: string): Promise<void> {
    return commands.steerQueued(threadId, messageId);
  }

  resumeQueued(threadId: string): Promise<void> {
    return commands.resumeQueued(threadId);
  }

  async startThread(projectId: string | null, options: NewThreadOptions, title: string, text: string): Promise<HeldThread> {
    const thread = await this.createThread(projectId, options);
    const message = await commands.sendMessage(thread.id, text, [], false);
    await commands.renameThread(thread.id, title);
    this.updateThread(thread.id, (held) => ({ ...held, title, messages: insertMessage(held.messages, message) }));
    return this.state.threads.find((held) => held.id === thread.id) ?? thread;
  }
}

export function agentKindOfLabel(name: string): AgentKind | undefined {
  return agentKinds.find((kind) => agentLabels[kind] === name);
}
