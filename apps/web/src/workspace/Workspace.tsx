// The workspace controller: owns the thread store, the composer drafts and the project's git state,
// decides the current project, the open thread and the sidebar view, turns the person's actions into store
// operations and settings changes, and shows their failures in the error toast.

import { lazy, memo, Suspense, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { UpdateSettings } from "../app/settings";
import { setWindowLogLevel } from "../app/log";
import { commands, onAgentEvent } from "../ipc";
import type { FileChange, Message, Project, RuleScope, Settings, Thread } from "../ipc/types";
import { LazyFilePanel, usePreloadFilePanel } from "../filePanel/LazyFilePanel";
import type { FilePanelRequest, FilePanelTab } from "./fileRequest";
import { confirm, save } from "../shell";
import { capitalize, errorText } from "../shared/format";
import { defaultAgent } from "../shared/labels";
import { lastAccessMode, lastCompactWindow, lastEffort } from "../shared/remembered";
import { isWorking } from "../threads/reducer";
import { ThreadStore, type NewThreadOptions } from "../threads/store";
import { ConversationView } from "../conversation/ConversationView";
import { DraftStore } from "../conversation/drafts";
import { useProjectGit } from "../threads/git";
import { addProjects, collapsedStore, pickAndAddProject, pickAndRelocateProject, refreshProjects } from "./collapsed";
import { exportFileName, exportMarkdown } from "./exportChat";
import { ChangesView } from "./ChangesView";
import { FileFactsCachesValue, newFileFactsCaches } from "../transcript/fileFacts";
import {
  ActivityBar,
  BottomPanelSlot,
  ContextMenu,
  ErrorToast,
  FilePanelSlot,
  ProjectHeader,
  SidebarFrame,
  StatusBar,
  useSidebarWidth,
  type MenuRequest,
  type SidebarView,
} from "./Layout";
import { pickedRows } from "./picked";
import { loadBottomPanel, useBottomPanel } from "./bottomPanel";
import { registerCondition, registerShortcuts } from "../shortcuts/service";
import { TaskTree, type TreeActions } from "./TaskTree";
import { sameSidebarList } from "./sidebarList";
import { UsagePopover } from "../usage/UsagePopover";
import { folderCollapseId, nextThread, targetKey, type ModelRow, type Target } from "./tree";
import { ArchivedView, type ArchivedActions } from "./ArchivedView";
import { BackgroundDialog } from "./BackgroundDialog";
import { Palette } from "./Palette";
import { paletteEntries, type PaletteActions } from "./paletteEntries";
import { keyLabel } from "../shortcuts/bindings";
import { settingsMenuOpen, type PermissionsFocus } from "../settings/sections";

// The dialog's pages are loaded when it first opens.
const SettingsDialog = lazy(() => import("../settings/SettingsDialog").then((module) => ({ default: module.SettingsDialog })));
const BottomPanel = lazy(loadBottomPanel);

export interface WorkspaceProps {
  settings: Settings;
  updateSettings: UpdateSettings;
  toggleTheme: () => void;
}

/** Holds the previous list while the signature of every thread is unchanged. */
function useStableList(threads: readonly Thread[]): readonly Thread[] {
  const held = useRef<readonly Thread[]>([]);
  if (!sameSidebarList(held.current, threads)) held.current = threads;
  return held.current;
}

/** The store's current copy of a message the file panel was opened from; the held one when it is gone. */
function currentMessage(threads: readonly Thread[], selected: Thread | null, held: Message): Message {
  const within = (thread: Thread | null) => thread?.messages.find((message) => message.id === held.id);
  return within(selected) ?? threads.reduce<Message | undefined>((found, thread) => found ?? within(thread), undefined) ?? held;
}

function newThreadOptions(settings: Settings): NewThreadOptions {
  const agent = defaultAgent(settings);
  return {
    agent,
    model: settings.tokens.defaultModels[agent] ?? null,
    accessMode: lastAccessMode(),
    effort: lastEffort(agent),
    compactWindow: lastCompactWindow(agent),
  };
}

/** The chat area: the open thread's conversation, or a new chat in the current project. */
const ChatArea = memo(function ChatArea({
  thread,
  project,
  store,
  drafts,
  settings,
  updateSettings,
  onOpenThread,
  onOpenFolder,
  parentThread,
  onChangeFolder,
  onNewChat,
  onOpenPermissions,
  changes,
  onShowChanges,
  onOpenCanvas,
}: {
  thread: Thread | null;
  project: Project | null;
  store: ThreadStore;
  drafts: DraftStore;
  settings: Settings;
  updateSettings: UpdateSettings;
  onOpenThread: (threadId: string) => void;
  onOpenFolder: () => void;
  parentThread: Thread | null;
  onChangeFolder: (projectId: string) => void;
  onNewChat: (projectId: string | null) => void;
  onOpenPermissions: (scope: RuleScope, ruleId: string | null) => void;
  changes: readonly FileChange[];
  onShowChanges: (message: Message) => void;
  onOpenCanvas: (path: string | null, message: Message | null, tab: FilePanelTab | null) => void;
}) {
  const actions = useMemo(
    () => ({
      onOpenThread,
      onShowChanges,
      onRevealMention: (path: string) => void commands.revealFile(thread?.projectId ?? null, path).catch(() => {}),
    }),
    [onOpenThread, onShowChanges, thread?.projectId],
  );
  const options = useMemo(() => newThreadOptions(settings), [settings]);
  return (
    <ConversationView
      thread={thread}
      project={project}
      store={store}
      drafts={drafts}
      settings={settings}
      updateSettings={updateSettings}
      newThreadOptions={options}
      showUsage={settings.tokens.showUsage}
      actions={actions}
      changes={changes}
      onOpenFolder={onOpenFolder}
      parentThread={parentThread}
      onChangeFolder={onChangeFolder}
      onNewChat={onNewChat}
      onOpenPermissions={onOpenPermissions}
      onOpenCanvas={onOpenCanvas}
    />
  );
});

export function Workspace({ settings, updateSettings, toggleTheme }: WorkspaceProps) {
  const store = useMemo(() => new ThreadStore(settings.activeProjectId), []); // eslint-disable-line react-hooks/exhaustive-deps
  const state = useSyncExternalStore(store.subscribe, store.getSnapshot);
  // The composer drafts of every chat, kept while the person moves between chats.
  const drafts = useMemo(() => new DraftStore(), []);
  useEffect(() => drafts.listen(), [drafts]);
  const [view, setView] = useState<SidebarView | null>("tasks");
  const lastView = useRef<SidebarView>("tasks");
  const [error, setError] = useState<string | null>(null);
  const [leaving, setLeaving] = useState<ReadonlySet<string>>(new Set());
  const [flash, setFlash] = useState<string | null>(null);
  const [menu, setMenu] = useState<MenuRequest | null>(null);
  const [filePanel, setFilePanel] = useState<FilePanelRequest | null>(null);
  const filePanelSeq = useRef(0);
  // The reply whose files the changes view lists first.
  const [changeFocus, setChangeFocus] = useState<{ threadId: string; messageId: string } | null>(null);
  // What the engine said about replies' files, kept for the page across threads and views.
  const fileFacts = useMemo(newFileFactsCaches, []);
  const [paletteOpen, setPaletteOpen] = useState(false);
  // The thread whose background dialog is open.
  const [backgroundFor, setBackgroundFor] = useState<string | null>(null);
  // A thread the task tree scrolls into view, once per request.
  const [reveal, setReveal] = useState<{ id: string; seq: number } | null>(null);
  const panel = useBottomPanel();
  // The settings dialog while it is open: the section it opened on and the rule it was opened for.
  const [settingsDialog, setSettingsDialog] = useState<{ section: string | null; permissionsFocus: PermissionsFocus | null } | null>(null);
  const treeRows = useRef<ModelRow[]>([]);
  const sidebar = useSidebarWidth();
  const bodyRef = useRef<HTMLDivElement>(null);
  const columnRef = useRef<HTMLDivElement>(null);
  const settingsRef = useRef(settings);
  settingsRef.current = settings;

  useEffect(() => {
    // The collapsed sections come with the thread list's start reads, asked before the list.
    void store.start((reads) => void collapsedStore.load(reads.collapsed));
    const stop = onAgentEvent((envelope) => store.receive(envelope));
    return () => {
      void stop.then((unlisten) => unlisten());
    };
  }, [store]);

  useEffect(() => setWindowLogLevel(settings.logging.window), [settings.logging.window]);

  const attempt = useCallback(async <T,>(action: () => Promise<T>): Promise<T | undefined> => {
    setError(null);
    try {
      return await action();
    } catch (failure) {
      setError(errorText(failure));
      return undefined;
    }
  }, []);

  // Searched and filtered once per list, not on every render of the workspace: the list may hold ten
  // thousand threads.
  const allThreads = state.threads;
  const { selectedId } = state;
  const selected = useMemo(() => (selectedId === null ? null : (allThreads.find((thread) => thread.id === selectedId) ?? null)), [allThreads, selectedId]);
  const currentProjectId = selected ? selected.projectId : settings.activeProjectId;
  const currentProject = settings.projects.find((project) => project.id === currentProjectId) ?? null;
  const liveThreads = useStableList(useMemo(() => allThreads.filter((thread) => thread.archivedAt === null && !thread.parent), [allThreads]));
  const archivedThreads = useStableList(useMemo(() => allThreads.filter((thread) => thread.archivedAt !== null && !thread.parent), [allThreads]));
  const git = useProjectGit(currentProject?.id ?? null, currentProject?.path ?? null, setError);
  const gitChanges = useRef(git.changes);
  gitChanges.current = git.changes;
  const currentProjectRef = useRef(currentProject);
  currentProjectRef.current = currentProject;

  const openFilePanel = useCallback((path: string | null, message: Message | null, tab: FilePanelTab | null) => {
    const project = currentProjectRef.current;
    if (!project) return;
    filePanelSeq.current += 1;
    setFilePanel({ seq: filePanelSeq.current, projectId: project.id, path, message, tab });
  }, []);
  const openChange = useCallback(
    (path: string) => openFilePanel(path, null, gitChanges.current.some((change) => change.path === path) ? "diff" : "code"),
    [openFilePanel],
  );
  /** Opens the sidebar on a view; changing the view clears the picked rows. */
  const showView = useCallback((next: SidebarView) => {
    setView((current) => {
      if (current !== next) pickedRows.clear();
      return next;
    });
    lastView.current = next;
  }, []);
  const showChanges = useCallback(
    (message: Message) => {
      const open = store.snapshot.selectedId;
      if (open === null) return;
      setChangeFocus({ threadId: open, messageId: message.id });
      showView("changes");
    },
    [store, showView],
  );
  const openChanges = useCallback(() => {
    setChangeFocus(null);
    showView("changes");
  }, [showView]);
  const clearChangeFocus = useCallback(() => setChangeFocus(null), []);

  // Pruned to threads that exist and are not archived.
  useEffect(() => {
    setLeaving((held) => {
      const next = new Set([...held].filter((id) => state.threads.some((thread) => thread.id === id && thread.archivedAt === null)));
      return next.size === held.size ? held : next;
    });
  }, [state.threads]);

  useEffect(() => {
    if (flash === null) return;
    const timer = setTimeout(() => setFlash(null), 900);
    return () => clearTimeout(timer);
  }, [flash]);

  const setActiveProject = useCallback(
    (projectId: string | null) => {
      if (settingsRef.current.activeProjectId === projectId) return Promise.resolve();
      return updateSettings((current) => ({ ...current, activeProjectId: projectId }));
    },
    [updateSettings],
  );

  const openThread = useCallback(
    (id: string) => {
      pickedRows.set([{ kind: "thread", id }]);
      void store.select(id);
      const thread = store.snapshot.threads.find((held) => held.id === id);
      if (thread) setActiveProject(thread.projectId).catch((failure: unknown) => setError(errorText(failure)));
    },
    [store, setActiveProject],
  );

  const newTask = useCallback(
    (projectId: string | null) =>
      attempt(async () => {
        const thread = await store.createThread(projectId, newThreadOptions(settingsRef.current));
        await setActiveProject(projectId);
        return thread;
      }),
    [attempt, store, setActiveProject],
  );

  const newTaskInFolder = useCallback(
    (projectId: string, folderId: string, ids: string[]) =>
      attempt(async () => {
        const thread = await store.createThread(projectId, newThreadOptions(settingsRef.current));
        await store.reorderThreads([thread.id, ...ids], folderId);
        await setActiveProject(projectId);
      }),
    [attempt, store, setActiveProject],
  );

  const archiveThreads = useCallback(
    async (ids: string[]) => {
      if (!ids.length) return;
      const going = new Set(ids);
      const openId = store.snapshot.selectedId;
      if (openId !== null && going.has(openId)) {
        const next = nextThread(treeRows.current, openId, going);
        if (next) openThread(next);
        else void store.select(null);
      }
      setLeaving((held) => new Set([...held, ...ids]));
      await new Promise((resolve) => setTimeout(resolve, 120));
      try {
        for (const id of ids) await store.setThreadArchived(id, true);
      } catch (failure) {
        setLeaving((held) => new Set([...held].filter((id) => !going.has(id))));
        setError(errorText(failure));
      }
    },
    [store, openThread],
  );

  const removeTargets = useCallback(
    async (targets: readonly Target[]) => {
      const projectIds = targets.filter((target) => target.kind === "project").map((target) => target.id);
      const removing = new Set(projectIds);
      const folders = targets
        .filter((target) => target.kind === "folder")
        .map((target) => store.snapshot.folders.find((folder) => folder.id === target.id))
        .filter((folder) => folder !== undefined && !removing.has(folder.projectId));
      const threads = targets
        .filter((target) => target.kind === "thread")
        .map((target) => store.snapshot.threads.find((thread) => thread.id === target.id))
        .filter((thread) => thread !== undefined && (thread.projectId === null || !removing.has(thread.projectId)));
      // The question counts the rows picked; a folder of a project that goes is removed with it.
      const count = targets.filter((target) => target.kind !== "thread").length;
      if (count > 0) {
        const projects = settingsRef.current.projects;
        const question =
          count > 1
            ? { title: "Remove", text: `Remove ${count} items? Removing a project also removes its tasks.` }
            : projectIds.length === 0
              ? { title: "Remove folder", text: `Remove ${folders[0]?.name || "this folder"}? Its tasks move to the top of the project.` }
              : {
                  title: "Remove project",
                  text: `Remove ${projects.find((project) => project.id === projectIds[0])?.name || "this project"} and its tasks?`,
                };
        if (!(await confirm(question.text, { title: question.title, kind: "warning" }).catch(() => false))) return;
      }
      pickedRows.clear();
      await attempt(async () => {
        for (const id of projectIds) await commands.removeProject(id);
        if (projectIds.length) {
          await refreshProjects(updateSettings);
          await store.reload();
        }
        for (const folder of folders) await store.removeFolder(folder!.id);
      });
      await archiveThreads(threads.map((thread) => thread!.id));
    },
    [store, attempt, archiveThreads, updateSettings],
  );

  const flashPresent = useCallback((present: string[]) => {
    if (present.length) setFlash(present[present.length - 1]);
  }, []);

  const parentOfSelected = selected?.parent ? (state.threads.find((thread) => thread.id === selected.parent!.threadId) ?? null) : null;
  const changeFolder = useCallback(
    (projectId: string) => void attempt(() => pickAndRelocateProject(projectId, updateSettings)),
    [attempt, updateSettings],
  );

  const openFolder = useCallback(async () => {
    const present = await attempt(() => pickAndAddProject(settingsRef.current.projects, updateSettings));
    if (present) flashPresent(present);
  }, [attempt, updateSettings, flashPresent]);

  const exportChat = useCallback(
    (id: string) =>
      // A failed export is shown: the person must not believe the chat was written.
      attempt(async () => {
        const thread = await commands.getThread(id);
        const path = await save({ defaultPath: exportFileName(thread.title), filters: [{ name: "Markdown", extensions: ["md"] }] });
        if (!path) return;
        await commands.saveTextFile(path, exportMarkdown(thread));
      }),
    [attempt],
  );

  const selectView = useCallback((next: SidebarView) => {
    pickedRows.clear();
    setView((current) => {
      if (current === next) return null;
      lastView.current = next;
      return next;
    });
  }, []);

  const deleteArchived = useCallback(
    async (ids: string[]) => {
      if (!ids.length) return;
      const first = store.snapshot.threads.find((thread) => thread.id === ids[0]);
      const text =
        ids.length === 1
          ? `Delete ${capitalize(first?.title ?? "this chat")} permanently? Its messages cannot be recovered.`
          : `Delete ${ids.length} items permanently? Their messages cannot be recovered.`;
      if (!(await confirm(text, { title: "Delete", kind: "warning" }).catch(() => false))) return;
      if (ids.length > 1) pickedRows.clear();
      await attempt(async () => {
        for (const id of ids) await store.deleteThread(id);
      });
    },
    [store, attempt],
  );

  /** Removal of rows: deleted for good in the archived view, archived or removed elsewhere. */
  const removeRows = useCallback(
    (targets: readonly Target[]) => {
      if (view === "archived") void deleteArchived(targets.filter((target) => target.kind === "thread").map((target) => target.id));
      else void removeTargets(targets);
    },
    [view, deleteArchived, removeTargets],
  );

  /** Opens a thread found in the palette: its row shows in the task tree, expanded and scrolled to. */
  const openFromPalette = useCallback(
    (id: string) => {
      showView("tasks");
      const thread = store.snapshot.threads.find((held) => held.id === id);
      const expand = [thread?.projectId, thread?.folderId ? folderCollapseId(thread.folderId) : null].filter((key): key is string => !!key);
      if (expand.length) void collapsedStore.expand(...expand).catch(() => {});
      openThread(id);
      requestAnimationFrame(() => setReveal((held) => ({ id, seq: (held?.seq ?? 0) + 1 })));
    },
    [store, showView, openThread],
  );

  const actions: TreeActions = useMemo(
    () => ({
      onSelectThread: openThread,
      onNewTask: (projectId) => void newTask(projectId),
      onNewChat: () => void newTask(null),
      onNewTaskInFolder: (projectId, folderId, ids) => void newTaskInFolder(projectId, folderId, ids),
      onArchive: (ids) => void archiveThreads(ids),
      onRemoveTargets: (targets) => void removeTargets(targets),
      onRenameThread: (id, title) => void attempt(() => store.renameThread(id, title)),
      onRenameFolder: (id, name) => void attempt(() => store.renameFolder(id, name)),
      onRenameProject: (id, name) =>
        void attempt(async () => {
          await commands.renameProject(id, name);
          await refreshProjects(updateSettings);
        }),
      onRelocateProject: (id) => void attempt(() => pickAndRelocateProject(id, updateSettings)),
      onReorderProjects: (ids) =>
        void attempt(() =>
          updateSettings((current) => ({
            ...current,
            projects: ids.map((id) => current.projects.find((project) => project.id === id)).filter((project): project is Project => !!project),
          })),
        ),
      onReorderThreads: (ids, folderId) => void attempt(() => store.reorderThreads(ids, folderId)),
      onSetFavorite: (ids, on) => void attempt(() => store.setFavorite(ids, on)),
      onSetPinned: (ids, on) => void attempt(() => store.setPinned(ids, on)),
      onSortByAgent: (id) => void attempt(() => store.sortByAgent(id)),
      onUndoSortByAgent: (id) => void attempt(() => store.undoSortByAgent(id)),
      onNewFolder: (projectId) => attempt(() => store.createFolder(projectId)),
      onOpenFolder: () => void openFolder(),
      onDropFolders: (paths) =>
        void attempt(async () => flashPresent(await addProjects(paths, settingsRef.current.projects, updateSettings))),
      onExport: (id) => void exportChat(id),
      onOpenLogs: (id) => void commands.openThreadLogs(id).catch(() => {}),
      onRevealProject: (path) => void commands.revealFile(null, path).catch(() => {}),
      onChatBackground: setBackgroundFor,
      onMenu: setMenu,
      onRowsChanged: (rows) => {
        treeRows.current = rows;
      },
    }),
    [openThread, newTask, newTaskInFolder, archiveThreads, removeTargets, attempt, store, updateSettings, openFolder, flashPresent, exportChat],
  );

  const newHere = useCallback(() => {
    const open = store.selected;
    if (!open || open.projectId === null) void newTask(null);
    else if (open.folderId === null) void newTask(open.projectId);
    else {
      const ids = store.snapshot.threads
        .filter((thread) => thread.folderId === open.folderId && !thread.pinned && thread.archivedAt === null && !thread.parent)
        .map((thread) => thread.id);
      void newTaskInFolder(open.projectId, open.folderId, ids);
    }
  }, [store, newTask, newTaskInFolder]);

  useEffect(
    () =>
      registerShortcuts({
        "chat.new": () => void newTask(currentProjectId ?? null),
        "chat.newHere": newHere,
        "sidebar.toggle": () => setView((current) => (current === null ? lastView.current : null)),
        "sidebar.showTasks": () => showView("tasks"),
        "sidebar.showChanges": () => showView("changes"),
        "sidebar.clearSelection": () => pickedRows.clear(),
        "workspace.closeChat": () => {
          if (store.snapshot.openingId !== null) return;
          const list = [...pickedRows.list];
          const open = store.snapshot.selectedId;
          const inField = document.activeElement?.matches("input, textarea, [contenteditable]:not([contenteditable=false])");
          if (open && view === "tasks" && !inField && !list.some((target) => targetKey(target) === `thread:${open}`)) {
            list.push({ kind: "thread", id: open });
          }
          if (list.length) removeRows(list);
        },
        "workspace.deleteChat": () => {
          if (store.snapshot.openingId !== null) return;
          const list = pickedRows.list;
          if (list.length) removeRows(list);
          else if (view === "tasks" && store.snapshot.selectedId) void archiveThreads([store.snapshot.selectedId]);
        },
        "canvas.close": () => setFilePanel(null),
        "palette.toggle": () => setPaletteOpen((open) => !open),
        "palette.close": () => setPaletteOpen(false),
        // The class sits on the editable element itself.
        "composer.focus": () => document.querySelector<HTMLElement>(".composer-editor")?.focus(),
        "sidebar.showArchived": () => showView("archived"),
      }),
    [newTask, newHere, currentProjectId, removeRows, archiveThreads, store, view, showView],
  );

  // Where the focus was when the dialog opened: the workspace goes inert behind it, which takes the focus away.
  const focusBeforeSettings = useRef<Element | null>(null);
  const openSettings = useCallback((section: string | null = null, permissionsFocus: PermissionsFocus | null = null) => {
    setSettingsDialog((open) => {
      if (open) return open;
      focusBeforeSettings.current = document.activeElement;
      return { section, permissionsFocus };
    });
  }, []);
  // Closing forgets the section and the rule.
  const closeSettings = useCallback(() => setSettingsDialog(null), []);
  const openPermissions = useCallback((scope: RuleScope, ruleId: string | null) => openSettings("permissions", { scope, ruleId }), [openSettings]);
  const settingsOpen = settingsDialog !== null;
  useEffect(() => {
    const before = focusBeforeSettings.current;
    if (settingsOpen || !before) return;
    focusBeforeSettings.current = null;
    if (before instanceof HTMLElement && before.isConnected) before.focus();
  }, [settingsOpen]);
  const settingsOpenRef = useRef(settingsOpen);
  settingsOpenRef.current = settingsOpen;
  useEffect(
    () =>
      registerShortcuts({
        "settings.open": () => openSettings(),
        "settings.close": () => {
          // Escape in one of the dialog's menus closes that menu only.
          if (!settingsMenuOpen()) closeSettings();
        },
      }),
    [openSettings, closeSettings],
  );
  const reloadThreads = useCallback(() => void store.reload(), [store]);

  usePreloadFilePanel();
  // Each opening is a new request, so the same file opened again starts over on its first tab.
  const closeCanvas = useCallback(() => setFilePanel(null), []);

  const canvasOpen = filePanel !== null && filePanel.projectId === currentProject?.id;
  const canvasOpenRef = useRef(canvasOpen);
  canvasOpenRef.current = canvasOpen;
  const paletteOpenRef = useRef(paletteOpen);
  paletteOpenRef.current = paletteOpen;
  useEffect(() => {
    const releases = [
      registerCondition("paletteOpen", () => paletteOpenRef.current),
      registerCondition("canvasOpen", () => canvasOpenRef.current),
      registerCondition("hasSelection", () => pickedRows.list.length > 0),
      registerCondition("settingsOpen", () => settingsOpenRef.current),
    ];
    return () => releases.forEach((release) => release());
  }, []);

  const closeMenu = useCallback(() => setMenu(null), []);
  const openSubagentThread = useCallback((threadId: string) => void store.select(threadId), [store]);
  const defaultKind = defaultAgent(settings);
  const last = selected?.messages.at(-1);
  const selectProject = useCallback(
    (projectId: string) => {
      const first = store.snapshot.threads.find((thread) => thread.projectId === projectId && thread.archivedAt === null && !thread.parent);
      void store.select(first?.id ?? null);
      setActiveProject(projectId).catch((failure: unknown) => setError(errorText(failure)));
    },
    [store, setActiveProject],
  );

  // The panel sees the reply as the store holds it now, so it follows a reply that still streams.
  const panelRequest = useMemo(() => {
    if (!filePanel?.message) return filePanel;
    const current = currentMessage(state.threads, selected, filePanel.message);
    return current !== filePanel.message ? { ...filePanel, message: current } : filePanel;
  }, [filePanel, selected, state.threads]);
  const focusMessage = changeFocus ? state.threads.find((thread) => thread.id === changeFocus.threadId)?.messages.find((message) => message.id === changeFocus.messageId) : undefined;
  const focusPaths = focusMessage?.files;
  const changeFocusView = useMemo(() => (changeFocus && focusPaths ? { messageId: changeFocus.messageId, paths: focusPaths } : null), [changeFocus, focusPaths]);

  const openPalette = useCallback(() => setPaletteOpen(true), []);
  const closePalette = useCallback(() => setPaletteOpen(false), []);
  const paletteActions: PaletteActions = useMemo(
    () => ({
      newTask: (projectId) => void newTask(projectId),
      chatBackground: setBackgroundFor,
      toggleTheme,
      openSettings: () => openSettings(),
      openFolder: () => void openFolder(),
      openThread: openFromPalette,
      selectProject,
      runChecks: (threadId, messageId) => void attempt(() => commands.runChecks(threadId, messageId)),
    }),
    [newTask, toggleTheme, openSettings, openFolder, openFromPalette, selectProject, attempt],
  );
  const paletteItems = useMemo(
    () => (paletteOpen ? paletteEntries({ projects: settings.projects, currentProject, open: selected, threads: liveThreads, keyLabel }, paletteActions) : []),
    // The open thread counts by identity and kind only: streamed text does not rebuild the entries.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [paletteOpen, settings.projects, currentProject, selected?.id, !selected?.parent, liveThreads, paletteActions],
  );
  const archivedActions: ArchivedActions = useMemo(
    () => ({
      onSelectThread: openThread,
      onRestoreThread: (id) => void attempt(() => store.setThreadArchived(id, false)),
      onDeleteArchived: (ids) => void deleteArchived(ids),
      onExport: (id) => void exportChat(id),
      onOpenLogs: (id) => void commands.openThreadLogs(id).catch(() => {}),
      onMenu: setMenu,
    }),
    [openThread, attempt, store, deleteArchived, exportChat],
  );
  const backgroundThread = backgroundFor === null ? null : (state.threads.find((thread) => thread.id === backgroundFor) ?? null);
  const saveBackground = useCallback((background: Thread["background"]) => store.setBackground(backgroundFor!, background), [store, backgroundFor]);

  return (
    <FileFactsCachesValue.Provider value={fileFacts}>
      <div className="flex h-full flex-col bg-app text-fg" inert={settingsOpen || backgroundThread !== null}>
        <ProjectHeader projects={settings.projects} current={currentProject} onSelectProject={selectProject} onOpenFolder={() => void openFolder()} />
        <div ref={bodyRef} className="flex min-h-0 flex-1">
          <ActivityBar view={view} onSelectView={selectView} onOpenSettings={openSettings} />
          {view !== null && (
            <SidebarFrame
              width={sidebar.width}
              locked={sidebar.locked}
              onResize={sidebar.set}
              onReset={sidebar.reset}
              onToggleLock={(x, y) =>
                setMenu({ x, y, items: [{ label: sidebar.locked ? "Unlock width" : "Lock width", icon: "lock", run: sidebar.toggleLock }] })
              }
              onOpenPalette={openPalette}
            >
              {view === "tasks" && (
                <TaskTree
                  projects={settings.projects}
                  threads={liveThreads}
                  folders={state.folders}
                  openId={state.selectedId}
                  leaving={leaving}
                  flash={flash}
                  offerLogs={settings.logging.threadMenu}
                  actions={actions}
                  reveal={reveal}
                  listed={state.listed}
                />
              )}
              {view === "archived" && (
                <ArchivedView
                  projects={settings.projects}
                  threads={archivedThreads}
                  folders={state.folders}
                  openId={state.selectedId}
                  offerLogs={settings.logging.threadMenu}
                  actions={archivedActions}
                />
              )}
              {view === "changes" && (
                <ChangesView
                  projectId={currentProject?.id ?? null}
                  changes={git.changes}
                  focus={changeFocusView}
                  fullAccess={selected?.accessMode === "full-access"}
                  onRefreshChanges={git.refreshGit}
                  onOpenChange={openChange}
                  onClearChangeFocus={clearChangeFocus}
                />
              )}
              <UsagePopover connected={settings.agents} />
            </SidebarFrame>
          )}
          <div ref={columnRef} className="flex min-w-0 flex-1 flex-col">
            <div className="flex min-h-0 flex-1">
              {/* Only once the start's thread list has come: until then the chat that opens is not known, and the
                  composer of a new chat made meanwhile was made again, as the one of the chat that opened. */}
              {state.listed ? (
                <ChatArea thread={selected} project={currentProject} store={store} drafts={drafts} settings={settings} updateSettings={updateSettings} onOpenThread={openSubagentThread} onOpenFolder={openFolder} parentThread={parentOfSelected} onChangeFolder={changeFolder} onNewChat={newTask} onOpenPermissions={openPermissions} changes={git.changes} onShowChanges={showChanges} onOpenCanvas={openFilePanel} />
              ) : (
                <div className="min-w-0 flex-1" />
              )}
              {canvasOpen && panelRequest && (
                <FilePanelSlot bodyRef={bodyRef}>
                  {/* What the panel was asked, readable from the page for tests and tools. */}
                  <div
                    key={panelRequest.seq}
                    className="contents"
                    data-testid="file-panel-request"
                    data-seq={panelRequest.seq}
                    data-project-id={panelRequest.projectId}
                    data-path={panelRequest.path ?? ""}
                    data-tab={panelRequest.tab ?? ""}
                    data-message-id={panelRequest.message?.id ?? ""}
                    data-turn-before={panelRequest.message?.turn?.before ?? ""}
                    data-turn-after={panelRequest.message?.turn?.after ?? ""}
                  >
                    <LazyFilePanel request={panelRequest} changes={git.changes} onClose={closeCanvas} onChangesUpdated={() => void git.refreshGit()} />
                  </div>
                </FilePanelSlot>
              )}
            </div>
            {panel.state.open && (
              <BottomPanelSlot columnRef={columnRef}>
                <Suspense fallback={null}>
                  <BottomPanel
                    tab={panel.state.tab}
                    onTab={panel.showTab}
                    onClose={panel.close}
                    settings={settings}
                    updateSettings={updateSettings}
                    cwd={currentProject?.path ?? null}
                    newTerminal={panel.state.newTerminal}
                    focusTerminal={panel.state.focusTerminal}
                  />
                </Suspense>
              </BottomPanelSlot>
            )}
          </div>
        </div>
        <StatusBar
          project={currentProject?.name ?? null}
          branch={git.branch}
          changes={git.changes.length}
          title={selected?.title ?? null}
          planMode={!!selected?.planMode}
          working={isWorking(selected)}
          done={last?.role === "assistant" && last.status === "complete"}
          agent={selected?.agent ?? defaultKind}
          onOpenChanges={openChanges}
        />
        <ErrorToast text={error} onDismiss={() => setError(null)} />
        <ContextMenu request={menu} onClose={closeMenu} />
      </div>
      {paletteOpen && <Palette items={paletteItems} onClose={closePalette} />}
      {backgroundThread && (
        <BackgroundDialog thread={backgroundThread} shared={settings.chatBackground} onSave={saveBackground} onClose={() => setBackgroundFor(null)} />
      )}
      {settingsDialog && (
        <Suspense fallback={null}>
          <SettingsDialog
            settings={settings}
            updateSettings={updateSettings}
            section={settingsDialog.section}
            permissionsFocus={settingsDialog.permissionsFocus}
            onClose={closeSettings}
            onImported={reloadThreads}
          />
        </Suspense>
      )}
    </FileFactsCachesValue.Provider>
  );
}

