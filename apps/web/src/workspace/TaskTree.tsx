// The sidebar's "Tasks" view: favorites, chats without a project, and every project with its pinned
// tasks, folders and tasks; with picking, keyboard moves, renaming, row menus, dragging rows and folders
// dropped from the file manager. Rows have one fixed height, so long lists render only what can be seen.

import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent, type PointerEvent } from "react";
import type { Folder, Project, Thread } from "../ipc/types";
import { onDragDrop } from "../shell";
import { AgentLogo } from "../shared/AgentLogo";
import { age, capitalize } from "../shared/format";
import { agentLabels, agentLabelSet } from "../shared/labels";
import { useStableCallback, useStableCallbacks } from "../shared/hooks";
import { Spinner } from "../shared/Spinner";
import { windowRange } from "../shared/windowing";
import { timingOn } from "../ipc/call";
import { isWorking } from "../threads/reducer";
import { collapsedStore, useCollapsed } from "./collapsed";
import { Icon } from "./icons";
import type { MenuItem, MenuRequest } from "./Layout";
import { pickedRows, useIsPicked } from "./picked";
import { registerShortcuts } from "../shortcuts/service";
import {
  buildRowModel,
  folderCollapseId,
  groupThreads,
  keyMove,
  nameSuffixes,
  publishedRows,
  rangeBetween,
  targetKey,
  type ModelRow,
  type Target,
  type ThreadGroups,
} from "./tree";

export const ROW_HEIGHT = 28;
const OVERSCAN = 12;

export interface TreeActions {
  onSelectThread: (id: string) => void;
  onNewTask: (projectId: string) => void;
  onNewChat: () => void;
  onNewTaskInFolder: (projectId: string, folderId: string, ids: string[]) => void;
  onArchive: (ids: string[]) => void;
  onRemoveTargets: (targets: readonly Target[]) => void;
  onRenameThread: (id: string, title: string) => void;
  onRenameFolder: (id: string, name: string) => void;
  onRenameProject: (id: string, name: string) => void;
  onRelocateProject: (id: string) => void;
  onReorderProjects: (ids: string[]) => void;
  onReorderThreads: (ids: string[], folderId: string | null) => void;
  onSetFavorite: (ids: string[], on: boolean) => void;
  onSetPinned: (ids: string[], on: boolean) => void;
  onSortByAgent: (projectId: string) => void;
  onUndoSortByAgent: (projectId: string) => void;
  onNewFolder: (projectId: string) => Promise<Folder | undefined>;
  onOpenFolder: () => void;
  onDropFolders: (paths: string[]) => void;
  onExport: (id: string) => void;
  onOpenLogs: (id: string) => void;
  onRevealProject: (path: string) => void;
  onChatBackground: (id: string) => void;
  onMenu: (request: MenuRequest) => void;
  onRowsChanged: (rows: ModelRow[]) => void;
}

export interface TaskTreeProps {
  projects: readonly Project[];
  threads: readonly Thread[];
  folders: readonly Folder[];
  openId: string | null;
  leaving: ReadonlySet<string>;
  flash: string | null;
  offerLogs: boolean;
  actions: TreeActions;
  /** A thread to scroll into view; a new `seq` asks again. */
  reveal?: { id: string; seq: number } | null;
  /** False until the start's thread list has come: no section shows as empty before it. */
  listed?: boolean;
}

type Item =
  | { type: "header"; section: "favorites" | "chats" | "projects"; key: string }
  | { type: "empty"; text: string; depth: number; key: string }
  | { type: "project"; project: Project; key: string; collapsed: boolean }
  | { type: "folder"; folder: Folder; key: string; collapsed: boolean }
  | { type: "thread"; thread: Thread; key: string; depth: number; group: string | null }
  | { type: "drop"; key: string };

/** What a drop on a target does, by its `data-drop` value. */
interface DropTarget {
  group: string;
  kind: "row" | "folder";
  /** The ids of the list the target row is in, and that list's folder. */
  list: string[];
  folderId: string | null;
  id: string;
}

function lazily<T>(make: () => T): () => T {
  let made: { value: T } | null = null;
  return () => (made ??= { value: make() }).value;
}

/**
 * Every place a dragged row can land: chats among chats, projects among projects, and a project's unpinned
 * tasks within its top level, its folders and onto a folder row.
 */
function buildDropTargets(items: readonly Item[], groups: ThreadGroups, projects: readonly Project[], folders: readonly Folder[]): Map<string, DropTarget> {
  const drops = new Map<string, DropTarget>();
  const folderById = new Map(folders.map((folder) => [folder.id, folder]));
  // The unpinned task ids of each project's top level and of each folder.
  const lists = new Map<string, string[]>();
  for (const [projectId, mine] of groups.byProject) {
    for (const thread of mine) {
      if (thread.pinned) continue;
      const inFolder = thread.folderId !== null && folderById.get(thread.folderId)?.projectId === projectId;
      const listKey = inFolder ? `${projectId}/${thread.folderId}` : `${projectId}/`;
      let list = lists.get(listKey);
      if (!list) lists.set(listKey, (list = []));
      list.push(thread.id);
    }
  }
  const unpinned = (projectId: string, folderId: string | null) => lists.get(`${projectId}/${folderId ?? ""}`) ?? [];
  const chatIds = groups.chats.map((thread) => thread.id);
  const projectIds = projects.map((project) => project.id);
  for (const item of items) {
    if (item.type === "project") {
      drops.set(`row:${item.key}`, { group: "projects", kind: "row", list: projectIds, folderId: null, id: item.project.id });
    } else if (item.type === "folder") {
      const { id, projectId } = item.folder;
      drops.set(`folder:${id}`, { group: `tasks:${projectId}`, kind: "folder", list: unpinned(projectId, id), folderId: id, id });
    } else if (item.type === "thread" && item.group === "chats") {
      drops.set(`row:${item.key}`, { group: "chats", kind: "row", list: chatIds, folderId: null, id: item.thread.id });
    } else if (item.type === "thread" && item.group !== null) {
      const folderId = item.depth === 2 ? item.thread.folderId : null;
      drops.set(`row:${item.key}`, { group: item.group, kind: "row", list: unpinned(item.thread.projectId!, folderId), folderId, id: item.thread.id });
    }
  }
  return drops;
}

/** Threads that finished while another thread was open; the mark stays until the thread is opened. */
const finished = new Set<string>();

function pendingApproval(thread: Thread): boolean {
  return !!thread.messages.at(-1)?.approvals?.some((approval) => approval.status === "pending");
}

function StatusCell({ thread, open, minute }: { thread: Thread; open: boolean; minute: number }) {
  const working = isWorking(thread);
  const wasWorking = useRef(working);
  const [, redraw] = useState(0);
  useEffect(() => {
    if (open) finished.delete(thread.id);
    else if (wasWorking.current && !working) {
      finished.add(thread.id);
      redraw((n) => n + 1);
    }
    wasWorking.current = working;
  }, [working, open, thread.id]);
  if (pendingApproval(thread)) {
    return (
      <span className="text-warning" title="Waiting for approval" aria-label="Waiting for approval">
        <Icon name="warning" />
      </span>
    );
  }
  if (working) {
    return (
      <span title="Working" aria-label="Working" className="text-fg-muted">
        <Spinner size={12} />
      </span>
    );
  }
  if (finished.has(thread.id) && !open) {
    return (
      <span title="Finished" aria-label="Finished" className="text-success">
        <Icon name="check" />
      </span>
    );
  }
  const at = thread.messages.at(-1)?.createdAt ?? thread.createdAt;
  return <span className={`text-xs ${open ? "text-fg-muted" : "text-fg-subtle"}`}>{age(at, minute * 60_000 + 59_999)}</span>;
}

function RenameField({ value, onDone }: { value: string; onDone: (value: string | null) => void }) {
  const done = useRef(false);
  const finish = (result: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(result);
  };
  return (
    <input
      aria-label="Name"
      className="input h-6 min-w-0 flex-1 px-1.5 text-[13px]"
      defaultValue={value}
      autoFocus
      onFocus={(event) => event.currentTarget.select()}
      onKeyDown={(event) => {
        event.stopPropagation();
        if (event.key === "Enter") finish(event.currentTarget.value);
        else if (event.key === "Escape") finish(null);
      }}
      onBlur={(event) => finish(event.currentTarget.value)}
      onClick={(event) => event.stopPropagation()}
      onPointerDown={(event) => event.stopPropagation()}
      onContextMenu={(event) => event.stopPropagation()}
    />
  );
}

const indent = (depth: number) => 8 + depth * 14;

type RowHandlers = {
  press: (event: PointerEvent, target: Target, item: Item) => void;
  click: (event: MouseEvent, target: Target) => void;
  menu: (event: MouseEvent, target: Target) => void;
  renamed: (target: Target, value: string | null, old: string) => void;
};

/** With timing on, row renders are counted for the speed measurements. */
const countRenders = timingOn();
declare global {
  interface Window {
    quorbelinRowRenders?: number;
  }
}

const ThreadRow = memo(function ThreadRow({
  thread,
  depth,
  open,
  renaming,
  minute,
  dragged,
  dropEdge,
  draggable,
  handlers,
  onArchive,
}: {
  thread: Thread;
  depth: number;
  open: boolean;
  renaming: boolean;
  minute: number;
  dragged: boolean;
  dropEdge: "before" | "after" | null;
  draggable: boolean;
  handlers: RowHandlers;
  onArchive: (id: string) => void;
}) {
  const target: Target = { kind: "thread", id: thread.id };
  const key = targetKey(target);
  const picked = useIsPicked(key);
  if (countRenders) window.quorbelinRowRenders = (window.quorbelinRowRenders ?? 0) + 1;
  return (
    <div
      role="treeitem"
      aria-selected={picked}
      aria-current={open ? "page" : undefined}
      aria-level={depth + 1}
      data-thread-id={thread.id}
      data-drop={draggable ? `row:${key}` : undefined}
      className={`tree-row group relative flex h-7 items-center gap-1.5 pr-1.5 ${picked ? "tree-row-picked" : ""} ${open ? "font-medium" : ""} ${dragged ? "opacity-50" : ""} ${thread.goal?.status === "active" ? "goal-ring" : ""}`}
      style={{ paddingLeft: indent(depth) }}
      onPointerDown={(event) => handlers.press(event, target, { type: "thread", thread, key, depth, group: null })}
      onClick={(event) => handlers.click(event, target)}
      onContextMenu={(event) => handlers.menu(event, target)}
    >
      {dropEdge && <span className={`absolute right-0 left-0 h-0.5 bg-accent ${dropEdge === "before" ? "top-0" : "bottom-0"}`} />}
      {thread.favorite ? (
        <span aria-label="Favorite" className="text-warning">
          <Icon name="star" size={12} filled />
        </span>
      ) : thread.pinned ? (
        <span aria-label="Pinned" className="text-fg-muted">
          <Icon name="pin" size={12} filled />
        </span>
      ) : null}
      {renaming ? (
        <RenameField value={thread.title} onDone={(value) => handlers.renamed(target, value, thread.title)} />
      ) : (
        <span className="tree-fade min-w-0 flex-1 overflow-hidden whitespace-nowrap">{capitalize(thread.title)}</span>
      )}
      <span className="flex w-8 shrink-0 justify-end group-hover:hidden">
        <StatusCell thread={thread} open={open} minute={minute} />
      </span>
      <button
        type="button"
        className="btn-icon hidden size-6 shrink-0 group-hover:flex"
        aria-label="Archive"
        title="Archive"
        onClick={(event) => {
          event.stopPropagation();
          onArchive(thread.id);
        }}
      >
        <Icon name="archive" />
      </button>
      <span title={agentLabels[thread.agent]} className="shrink-0">
        <AgentLogo kind={thread.agent} size={14} model={thread.model} />
      </span>
    </div>
  );
});

function HeaderRow({ label, children }: { label: string; children?: React.ReactNode }) {
  return (
    <div className="flex h-7 items-center gap-1 px-2 text-[11px] font-medium tracking-[0.06em] text-fg-subtle uppercase" role="presentation">
      <span className="flex-1">{label}</span>
      {children}
    </div>
  );
}

function HeaderButton({ label, icon, onClick }: { label: string; icon: "plus" | "folder" | "caret"; onClick: () => void }) {
  return (
    <button type="button" className="btn-icon size-6" aria-label={label} title={label} onClick={onClick}>
      <Icon name={icon} size={13} />
    </button>
  );
}

export const TaskTree = memo(function TaskTree({ projects, threads, folders, openId, leaving, flash, offerLogs, actions, reveal = null, listed = true }: TaskTreeProps) {
  const collapsed = useCollapsed();
  const tree = useRef<HTMLDivElement>(null);
  const [scroll, setScroll] = useState({ top: 0, height: 800 });
  const [renaming, setRenaming] = useState<string | null>(null);
  const [keepFocus, setKeepFocus] = useState(false);
  const [dragOver, setDragOver] = useState(false);
  const [drag, setDrag] = useState<{ key: string; group: string; id: string } | null>(null);
  const [dropPoint, setDropPoint] = useState<{ target: string; after: boolean } | null>(null);
  const anchor = useRef<string | null>(null);
  const pressed = useRef<{ x: number; y: number; key: string; group: string; id: string; dragging: boolean } | null>(null);
  const swallowClick = useRef(false);
  const minute = Math.floor(Date.now() / 60_000);
  // The rows show once the collapsed sections and the thread list are both in.
  const shown = collapsed.loaded && listed;

  const input = useMemo(() => ({ projects, folders, threads, leaving, collapsed: collapsed.ids }), [projects, folders, threads, leaving, collapsed.ids]);
  const groups = useMemo(() => groupThreads(input), [input]);
  const model = useMemo(() => buildRowModel(input, groups), [input, groups]);
  const suffixes = useMemo(() => nameSuffixes(projects), [projects]);

  const { items, projectsHeaderIndex } = useMemo(() => {
    const items: Item[] = [];
    const threadById = new Map(threads.map((thread) => [thread.id, thread]));
    const folderById = new Map(folders.map((folder) => [folder.id, folder]));
    if (groups.favorites.length) {
      items.push({ type: "header", section: "favorites", key: "h:favorites" });
      for (const thread of groups.favorites) items.push({ type: "thread", thread, key: `thread:${thread.id}`, depth: 0, group: null });
    }
    items.push({ type: "header", section: "chats", key: "h:chats" });
    for (const thread of groups.chats) items.push({ type: "thread", thread, key: `thread:${thread.id}`, depth: 0, group: "chats" });
    if (!groups.chats.length) items.push({ type: "empty", text: "No chats yet", depth: 0, key: "e:chats" });
    const projectsHeaderIndex = items.length;
    items.push({ type: "header", section: "projects", key: "h:projects" });
    if (!projects.length && !dragOver) items.push({ type: "empty", text: "No projects yet", depth: 0, key: "e:projects" });
    const projectById = new Map(projects.map((project) => [project.id, project]));
    for (let at = 0; at < model.length; at++) {
      const entry = model[at];
      const { kind, id } = entry.target;
      if (kind === "project") {
        items.push({ type: "project", project: projectById.get(id)!, key: entry.key, collapsed: collapsed.ids.has(id) });
        const body = model[at + 1]?.parent === entry.key;
        if (!collapsed.ids.has(id) && !body) items.push({ type: "empty", text: "No tasks yet", depth: 1, key: `e:${id}` });
      } else if (kind === "folder") {
        items.push({ type: "folder", folder: folderById.get(id)!, key: entry.key, collapsed: collapsed.ids.has(folderCollapseId(id)) });
      } else {
        const thread = threadById.get(id)!;
        const depth = entry.parent?.startsWith("folder:") ? 2 : 1;
        items.push({ type: "thread", thread, key: entry.key, depth, group: thread.pinned ? null : `tasks:${thread.projectId}` });
      }
    }
    if (dragOver) items.push({ type: "drop", key: "drop" });
    return { items, projectsHeaderIndex };
  }, [groups, projects, folders, threads, model, collapsed.ids, dragOver]);

  // Drop targets are only needed once a row is pressed or dragged: built then, not for every list change.
  const dropTargets = useMemo(() => lazily(() => buildDropTargets(items, groups, projects, folders)), [items, groups, projects, folders]);

  const published = useMemo(() => publishedRows(input, model, groups), [input, model, groups]);
  useEffect(() => actions.onRowsChanged(published), [published, actions]);

  // The open thread is the one picked; the tree takes the focus back after it opened one itself.
  useEffect(() => {
    anchor.current = openId === null ? null : `thread:${openId}`;
    pickedRows.set(openId === null ? [] : [{ kind: "thread", id: openId }]);
    if (!keepFocus) return;
    setKeepFocus(false);
    const timer = setTimeout(() => tree.current?.focus());
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [openId]);

  // When the open thread goes while the tree has the focus, the next one opened leaves it there.
  const openPresent = useMemo(() => openId !== null && threads.some((thread) => thread.id === openId && !leaving.has(thread.id)), [openId, threads, leaving]);
  const hadOpen = useRef(openPresent);
  useEffect(() => {
    if (hadOpen.current && !openPresent && tree.current?.contains(document.activeElement)) setKeepFocus(true);
    hadOpen.current = openPresent;
  }, [openPresent]);

  useLayoutEffect(() => {
    const element = tree.current;
    if (!element) return;
    const measure = () => setScroll({ top: element.scrollTop, height: element.clientHeight || 800 });
    measure();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(element);
    return () => observer?.disconnect();
  }, [shown]);

  const scrollToIndex = useCallback((index: number) => {
    const element = tree.current;
    if (!element || index < 0) return;
    const top = index * ROW_HEIGHT;
    if (top < element.scrollTop) element.scrollTop = top;
    else if (top + ROW_HEIGHT > element.scrollTop + element.clientHeight) element.scrollTop = top + ROW_HEIGHT - element.clientHeight;
    setScroll({ top: element.scrollTop, height: element.clientHeight || 800 });
  }, []);

  useEffect(() => {
    if (flash) scrollToIndex(items.findIndex((item) => item.key === `project:${flash}`));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [flash]);

  // A thread asked to be shown may need its project and folder expanded first: the request waits for the
  // rows that hold it.
  const revealed = useRef(0);
  useEffect(() => {
    if (!reveal || reveal.seq === revealed.current || !shown) return;
    const index = items.findIndex((item) => item.key === `thread:${reveal.id}`);
    if (index < 0) return;
    revealed.current = reveal.seq;
    scrollToIndex(index);
  }, [reveal, items, shown, scrollToIndex]);

  useEffect(() => {
    if (dragOver) scrollToIndex(items.length - 1);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [dragOver]);

  // Folders dragged in from the file manager: only the Projects area takes them.
  const headerIndex = useRef(projectsHeaderIndex);
  headerIndex.current = projectsHeaderIndex;
  const dropFolders = useRef(actions.onDropFolders);
  dropFolders.current = actions.onDropFolders;
  useEffect(() => {
    const inZone = (position: { x: number; y: number }) => {
      const element = tree.current;
      if (!element) return false;
      const ratio = window.devicePixelRatio || 1;
      const x = position.x / ratio;
      const y = position.y / ratio;
      const rect = element.getBoundingClientRect();
      const top = Math.max(rect.top, rect.top + headerIndex.current * ROW_HEIGHT - element.scrollTop);
      return x >= rect.left && x <= rect.right && y >= top && y <= rect.bottom;
    };
    const stop = onDragDrop((event) => {
      if (event.type === "enter" || event.type === "over") setDragOver(inZone(event.position));
      else if (event.type === "drop") {
        setDragOver(false);
        if (inZone(event.position) && event.paths.length) dropFolders.current(event.paths);
      } else setDragOver(false);
    });
    return () => {
      void stop.then((unlisten) => unlisten());
    };
  }, []);

  const modelRef = useRef(model);
  modelRef.current = model;
  const itemsRef = useRef(items);
  itemsRef.current = items;

  useEffect(
    () =>
      registerShortcuts({
        "sidebar.selectAll": () =>
          pickedRows.set([
            ...published.filter((entry) => entry.parent === null && entry.target.kind === "thread").map((entry) => entry.target),
            ...model.filter((entry) => entry.target.kind === "thread").map((entry) => entry.target),
          ]),
      }),
    [published, model],
  );

  const toggleCollapsed = (target: Target) => {
    void collapsedStore.toggle(target.kind === "folder" ? folderCollapseId(target.id) : target.id).catch(() => {});
  };

  const openFromTree = (id: string) => {
    if (id !== openId) setKeepFocus(true);
    actions.onSelectThread(id);
  };

  const handlers = useStableCallbacks<RowHandlers>({
    press: (event, target, item) => {
      if (event.button !== 0) return;
      if ((event.target as Element).closest("button, input")) return;
      if (!event.ctrlKey && !event.shiftKey && !event.metaKey) {
        pickedRows.set([target]);
        anchor.current = targetKey(target);
        const drop = dropTargets().get(target.kind === "folder" ? `folder:${target.id}` : `row:${targetKey(target)}`);
        const draggable = item.type !== "folder" && drop !== undefined;
        pressed.current = draggable ? { x: event.clientX, y: event.clientY, key: targetKey(target), group: drop.group, id: target.id, dragging: false } : null;
      }
    },
    click: (event, target) => {
      if (swallowClick.current) {
        swallowClick.current = false;
        return;
      }
      const key = targetKey(target);
      const previous = anchor.current;
      anchor.current = key;
      if (event.shiftKey) {
        const range = previous === null ? null : rangeBetween(modelRef.current, previous, key);
        if (range) {
          pickedRows.set(range);
          return;
        }
      }
      if (event.ctrlKey || event.metaKey) {
        const list = pickedRows.list;
        pickedRows.set(list.some((held) => targetKey(held) === key) ? list.filter((held) => targetKey(held) !== key) : [...list, target]);
        return;
      }
      pickedRows.set([target]);
      if (target.kind === "thread") openFromTree(target.id);
      else toggleCollapsed(target);
    },
    menu: (event, target) => {
      event.preventDefault();
      const key = targetKey(target);
      let rows: readonly Target[] = pickedRows.list;
      if (!rows.some((held) => targetKey(held) === key)) {
        pickedRows.clear();
        rows = [target];
      }
      actions.onMenu({ x: event.clientX, y: event.clientY, items: menuItems(rows) });
    },
    renamed: (target, value, old) => {
      setRenaming(null);
      const name = value?.trim();
      if (!name || name === old) return;
      if (target.kind === "thread") actions.onRenameThread(target.id, name);
      else if (target.kind === "folder") actions.onRenameFolder(target.id, name);
      else actions.onRenameProject(target.id, name);
    },
  });
  const archiveOne = useStableCallback((id: string) => actions.onArchive([id]));

  function menuItems(rows: readonly Target[]): MenuItem[] {
    const items: MenuItem[] = [];
    const threadsOf = rows.map((row) => (row.kind === "thread" ? threads.find((thread) => thread.id === row.id) : undefined));
    const allThreads = rows.length > 0 && threadsOf.every((thread) => thread !== undefined);
    const one = rows.length === 1 ? rows[0] : null;
    if (one) items.push({ label: "Rename", icon: "pencil", run: () => setRenaming(targetKey(one)) });
    if (allThreads) {
      const ids = threadsOf.map((thread) => thread!.id);
      if (threadsOf.some((thread) => !thread!.favorite)) items.push({ label: "Add to favorites", icon: "star", run: () => actions.onSetFavorite(ids, true) });
      else items.push({ label: "Remove from favorites", icon: "star", run: () => actions.onSetFavorite(ids, false) });
      if (threadsOf.every((thread) => thread!.projectId !== null)) {
        if (threadsOf.some((thread) => !thread!.pinned)) items.push({ label: "Pin", icon: "pin", run: () => actions.onSetPinned(ids, true) });
        else items.push({ label: "Unpin", icon: "pin", run: () => actions.onSetPinned(ids, false) });
      }
    }
    if (one?.kind === "thread") {
      items.push({ label: "Background…", icon: "image", run: () => actions.onChatBackground(one.id) });
      items.push({ label: "Export to…", icon: "download", run: () => actions.onExport(one.id) });
      if (offerLogs) items.push({ label: "Open logs", icon: "log", run: () => actions.onOpenLogs(one.id) });
    }
    if (one?.kind === "project") {
      const project = projects.find((held) => held.id === one.id);
      items.push({ label: "Change folder…", icon: "folder", run: () => actions.onRelocateProject(one.id) });
      if (project) items.push({ label: "Open folder", icon: "folder", run: () => actions.onRevealProject(project.path) });
    }
    if (allThreads) items.push({ label: "Archive", icon: "archive", run: () => actions.onArchive(rows.map((row) => row.id)) });
    if (rows.some((row) => row.kind !== "thread")) items.push({ label: "Remove", icon: "trash", danger: true, run: () => actions.onRemoveTargets(rows) });
    if (rows.length > 1 && items.length) {
      const last = items[items.length - 1];
      items[items.length - 1] = { ...last, label: `${last.label} ${rows.length} items` };
    }
    return items;
  }

  // Dragging rows: the pointer is followed on the window once a press on a draggable row moved 5 px.
  useEffect(() => {
    const targetAt = (x: number, y: number, start: { key: string; group: string }) => {
      const element = document.elementFromPoint(x, y)?.closest<HTMLElement>("[data-drop]");
      if (!element) return null;
      const name = element.dataset.drop!;
      const drop = dropTargets().get(name);
      if (!drop || drop.group !== start.group || name === `row:${start.key}`) return null;
      const rect = element.getBoundingClientRect();
      return { target: name, after: y > rect.top + rect.height / 2 };
    };
    const move = (event: globalThis.PointerEvent) => {
      const start = pressed.current;
      if (!start) return;
      if (!start.dragging) {
        if (Math.hypot(event.clientX - start.x, event.clientY - start.y) < 5) return;
        start.dragging = true;
        setDrag({ key: start.key, group: start.group, id: start.id });
      }
      setDropPoint(targetAt(event.clientX, event.clientY, start));
    };
    const up = (event: globalThis.PointerEvent) => {
      const start = pressed.current;
      pressed.current = null;
      if (!start?.dragging) return;
      swallowClick.current = true;
      setTimeout(() => (swallowClick.current = false));
      const point = targetAt(event.clientX, event.clientY, start);
      setDrag(null);
      setDropPoint(null);
      if (!point) return;
      const drop = dropTargets().get(point.target)!;
      if (drop.kind === "folder") {
        actions.onReorderThreads([...drop.list.filter((id) => id !== start.id), start.id], drop.folderId);
        return;
      }
      const list = drop.list.filter((id) => id !== start.id);
      const at = list.indexOf(drop.id) + (point.after ? 1 : 0);
      list.splice(at, 0, start.id);
      if (drop.group === "projects") actions.onReorderProjects(list);
      else actions.onReorderThreads(list, drop.folderId);
    };
    const cancel = () => {
      pressed.current = null;
      setDrag(null);
      setDropPoint(null);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", cancel);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", cancel);
    };
  }, [dropTargets, actions]);

  const onKeyDown = (event: KeyboardEvent) => {
    if ((event.target as Element).closest("input, textarea, button")) return;
    if (!["ArrowDown", "ArrowUp", "Home", "End", "ArrowLeft", "ArrowRight", "Enter", "F2"].includes(event.key)) return;
    event.preventDefault();
    const step = keyMove(model, anchor.current, event.key, collapsed.ids);
    const moveTo = (entry: ModelRow, open: boolean) => {
      anchor.current = entry.key;
      pickedRows.set([entry.target]);
      scrollToIndex(items.findIndex((item) => item.key === entry.key));
      if (open && entry.target.kind === "thread") openFromTree(entry.target.id);
    };
    switch (step.kind) {
      case "move":
        moveTo(step.to, true);
        break;
      case "expand":
        void collapsedStore.expand(step.key).catch(() => {});
        break;
      case "collapse":
      case "toggle":
        void collapsedStore.toggle(step.key).catch(() => {});
        break;
      case "open":
        actions.onSelectThread(step.to.target.id);
        setTimeout(() => document.querySelector<HTMLElement>(".composer-editor")?.focus());
        break;
      case "rename":
        setRenaming(step.to.key);
        break;
    }
  };

  if (!shown) return <div className="flex-1" />;

  const { first, last } = windowRange(scroll.top, scroll.height, items.length, ROW_HEIGHT, OVERSCAN);

  const renderItem = (item: Item) => {
    switch (item.type) {
      case "header":
        if (item.section === "favorites") return <HeaderRow key={item.key} label="Favorites" />;
        if (item.section === "chats")
          return (
            <HeaderRow key={item.key} label="Chats">
              <HeaderButton label="New chat" icon="plus" onClick={actions.onNewChat} />
            </HeaderRow>
          );
        return (
          <HeaderRow key={item.key} label="Projects">
            <HeaderButton label="Collapse all" icon="caret" onClick={() => void collapsedStore.save([...collapsed.ids, ...projects.map((project) => project.id)]).catch(() => {})} />
            <HeaderButton label="Open folder…" icon="folder" onClick={actions.onOpenFolder} />
          </HeaderRow>
        );
      case "empty":
        return (
          <div key={item.key} className="flex h-7 items-center text-xs text-fg-subtle" style={{ paddingLeft: indent(item.depth) + 4 }}>
            {item.text}
          </div>
        );
      case "drop":
        return (
          <div key={item.key} className="mx-2 flex h-7 items-center gap-2 rounded-[var(--radius)] border border-dashed border-accent px-2 text-accent-text">
            <Icon name="folderPlus" />
            Add Folder
          </div>
        );
      case "project":
        return (
          <ProjectRow
            key={item.key}
            project={item.project}
            suffix={suffixes.get(item.project.id)}
            collapsed={item.collapsed}
            renaming={renaming === item.key}
            flashing={flash === item.project.id}
            sorted={folders.some((folder) => folder.projectId === item.project.id && agentLabelSet.has(folder.name))}
            dragged={drag?.key === item.key}
            dropEdge={dropPoint?.target === `row:${item.key}` ? (dropPoint.after ? "after" : "before") : null}
            handlers={handlers}
            actions={actions}
            onRenameFolder={(key) => setRenaming(key)}
          />
        );
      case "folder": {
        const target: Target = { kind: "folder", id: item.folder.id };
        return (
          <FolderRow
            key={item.key}
            folder={item.folder}
            collapsed={item.collapsed}
            renaming={renaming === item.key}
            dropping={dropPoint?.target === `folder:${item.folder.id}`}
            onPress={(event) => handlers.press(event, target, item)}
            onClick={(event) => handlers.click(event, target)}
            onMenu={(event) => handlers.menu(event, target)}
            onRenamed={(value) => handlers.renamed(target, value, item.folder.name)}
            onNewTask={() => {
              void collapsedStore.expand(item.folder.projectId, folderCollapseId(item.folder.id)).catch(() => {});
              actions.onNewTaskInFolder(item.folder.projectId, item.folder.id, dropTargets().get(`folder:${item.folder.id}`)?.list ?? []);
            }}
          />
        );
      }
      case "thread":
        return (
          <ThreadRow
            key={item.key}
            thread={item.thread}
            depth={item.depth}
            open={item.thread.id === openId}
            renaming={renaming === item.key}
            minute={minute}
            dragged={drag?.key === item.key}
            dropEdge={dropPoint?.target === `row:${item.key}` ? (dropPoint.after ? "after" : "before") : null}
            draggable={item.group !== null}
            handlers={handlers}
            onArchive={archiveOne}
          />
        );
    }
  };

  return (
    <div
      ref={tree}
      role="tree"
      aria-label="Tasks"
      aria-multiselectable="true"
      tabIndex={0}
      data-shortcut-context="sidebarTreeFocus"
      data-keeps-focus={keepFocus ? "" : undefined}
      className="task-tree relative min-h-0 flex-1 overflow-y-auto outline-none"
      onScroll={(event) => setScroll({ top: event.currentTarget.scrollTop, height: event.currentTarget.clientHeight || 800 })}
      onKeyDown={onKeyDown}
      onClick={(event) => {
        if (event.target === event.currentTarget) pickedRows.clear();
      }}
    >
      <div style={{ height: first * ROW_HEIGHT }} />
      {items.slice(first, last).map(renderItem)}
      <div style={{ height: (items.length - last) * ROW_HEIGHT }} />
    </div>
  );
});

const ProjectRow = memo(function ProjectRow({
  project,
  suffix,
  collapsed,
  renaming,
  flashing,
  sorted,
  dragged,
  dropEdge,
  handlers,
  actions,
  onRenameFolder,
}: {
  project: Project;
  suffix: string | undefined;
  collapsed: boolean;
  renaming: boolean;
  flashing: boolean;
  sorted: boolean;
  dragged: boolean;
  dropEdge: "before" | "after" | null;
  handlers: RowHandlers;
  actions: TreeActions;
  onRenameFolder: (key: string) => void;
}) {
  const target: Target = { kind: "project", id: project.id };
  const key = targetKey(target);
  const picked = useIsPicked(key);
  const name = project.name;
  return (
    <div
      role="treeitem"
      aria-selected={picked}
      aria-expanded={!collapsed}
      aria-level={1}
      data-project-id={project.id}
      data-drop={`row:${key}`}
      className={`tree-row group relative flex h-7 items-center gap-1 pr-1 pl-1.5 ${picked ? "tree-row-picked" : ""} ${flashing ? "project-flash" : ""} ${dragged ? "opacity-50" : ""}`}
      onPointerDown={(event) => handlers.press(event, target, { type: "project", project, key, collapsed })}
      onClick={(event) => handlers.click(event, target)}
      onContextMenu={(event) => handlers.menu(event, target)}
    >
      {dropEdge && <span className={`absolute right-0 left-0 h-0.5 bg-accent ${dropEdge === "before" ? "top-0" : "bottom-0"}`} />}
      <span className={`text-fg-muted transition-transform ${collapsed ? "-rotate-90" : ""}`}>
        <Icon name="caret" size={12} />
      </span>
      {renaming ? (
        <RenameField value={name} onDone={(value) => handlers.renamed(target, value, name)} />
      ) : (
        <span className="tree-fade min-w-0 flex-1 overflow-hidden font-medium whitespace-nowrap">
          {name}
          {suffix && <span className="ml-1.5 font-normal text-fg-subtle">{suffix}</span>}
        </span>
      )}
      {sorted && (
        <button type="button" className="btn-icon hover-reveal size-6" aria-label={`Undo sorting tasks in ${name} by provider`} onClick={(event) => (event.stopPropagation(), actions.onUndoSortByAgent(project.id))}>
          <Icon name="undo" />
        </button>
      )}
      <button type="button" className="btn-icon hover-reveal size-6" aria-label={`Sort tasks in ${name} into folders by provider`} onClick={(event) => (event.stopPropagation(), actions.onSortByAgent(project.id))}>
        <Icon name="sort" />
      </button>
      <button
        type="button"
        className="btn-icon hover-reveal size-6"
        aria-label={`New folder in ${name}`}
        onClick={(event) => {
          event.stopPropagation();
          void actions.onNewFolder(project.id).then((folder) => {
            if (!folder) return;
            void collapsedStore.expand(project.id).catch(() => {});
            onRenameFolder(`folder:${folder.id}`);
          });
        }}
      >
        <Icon name="folderPlus" />
      </button>
      <button
        type="button"
        className="btn-icon hover-reveal size-6"
        aria-label={`New task in ${name}`}
        onClick={(event) => {
          event.stopPropagation();
          void collapsedStore.expand(project.id).catch(() => {});
          actions.onNewTask(project.id);
        }}
      >
        <Icon name="plus" />
      </button>
    </div>
  );
});

function FolderRow({
  folder,
  collapsed,
  renaming,
  dropping,
  onPress,
  onClick,
  onMenu,
  onRenamed,
  onNewTask,
}: {
  folder: Folder;
  collapsed: boolean;
  renaming: boolean;
  dropping: boolean;
  onPress: (event: PointerEvent) => void;
  onClick: (event: MouseEvent) => void;
  onMenu: (event: MouseEvent) => void;
  onRenamed: (value: string | null) => void;
  onNewTask: () => void;
}) {
  const key = `folder:${folder.id}`;
  const picked = useIsPicked(key);
  return (
    <div
      role="treeitem"
      aria-selected={picked}
      aria-expanded={!collapsed}
      aria-level={2}
      data-drop={key}
      className={`tree-row group relative flex h-7 items-center gap-1 pr-1 ${picked ? "tree-row-picked" : ""} ${dropping ? "outline outline-1 -outline-offset-1 outline-accent" : ""}`}
      style={{ paddingLeft: indent(1) - 4 }}
      onPointerDown={onPress}
      onClick={onClick}
      onContextMenu={onMenu}
    >
      <span className={`text-fg-muted transition-transform ${collapsed ? "-rotate-90" : ""}`}>
        <Icon name="caret" size={12} />
      </span>
      {renaming ? (
        <RenameField value={folder.name} onDone={onRenamed} />
      ) : (
        <span className="tree-fade min-w-0 flex-1 overflow-hidden text-[13px] whitespace-nowrap">{folder.name}</span>
      )}
      <button
        type="button"
        className="btn-icon hover-reveal size-6"
        aria-label={`New task in ${folder.name}`}
        onClick={(event) => {
          event.stopPropagation();
          onNewTask();
        }}
      >
        <Icon name="plus" />
      </button>
    </div>
  );
}
