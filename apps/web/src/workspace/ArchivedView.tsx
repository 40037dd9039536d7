// The sidebar's "Archived" view: archived chats and tasks grouped like the task tree, to open one and read
// it, restore it, export it or delete it for good. Which groups are collapsed is the view's own, forgotten
// when it closes; the picked rows are the sidebar's shared ones.

import { memo, useEffect, useMemo, useState, type MouseEvent } from "react";
import type { Folder, Project, Thread } from "../ipc/types";
import { AgentLogo } from "../shared/AgentLogo";
import { capitalize } from "../shared/format";
import { agentLabels } from "../shared/labels";
import { registerShortcuts } from "../shortcuts/service";
import { allArchived, archivedGroups, collapseAll, projectThreads } from "./archived";
import { Icon } from "./icons";
import type { MenuRequest } from "./Layout";
import { pickedRows, useIsPicked } from "./picked";
import { folderCollapseId, targetKey } from "./tree";

export interface ArchivedActions {
  onSelectThread: (id: string) => void;
  onRestoreThread: (id: string) => void;
  onDeleteArchived: (ids: string[]) => void;
  onExport: (id: string) => void;
  onOpenLogs: (id: string) => void;
  onMenu: (request: MenuRequest) => void;
}

export interface ArchivedViewProps {
  projects: readonly Project[];
  /** Archived threads that are not subagent threads, in the store's order. */
  threads: readonly Thread[];
  folders: readonly Folder[];
  openId: string | null;
  offerLogs: boolean;
  actions: ArchivedActions;
}

export const ArchivedView = memo(function ArchivedView({ projects, threads, folders, openId, offerLogs, actions }: ArchivedViewProps) {
  const groups = useMemo(() => archivedGroups(threads, projects, folders), [threads, projects, folders]);
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(() => new Set());
  const toggle = (key: string) =>
    setCollapsed((held) => {
      const next = new Set(held);
      if (!next.delete(key)) next.add(key);
      return next;
    });

  useEffect(
    () => registerShortcuts({ "sidebar.selectAllArchived": () => pickedRows.set(allArchived(groups).map((thread) => ({ kind: "thread", id: thread.id }))) }),
    [groups],
  );

  const groupMenu = (event: MouseEvent, ids: string[]) => {
    event.preventDefault();
    event.stopPropagation();
    actions.onMenu({ x: event.clientX, y: event.clientY, items: [{ label: "Delete permanently", icon: "trash", danger: true, run: () => actions.onDeleteArchived(ids) }] });
  };
  const threadMenu = (event: MouseEvent, thread: Thread) => {
    event.preventDefault();
    event.stopPropagation();
    actions.onMenu({
      x: event.clientX,
      y: event.clientY,
      items: [
        { label: "Restore", icon: "restore", run: () => actions.onRestoreThread(thread.id) },
        { label: "Export to…", icon: "download", run: () => actions.onExport(thread.id) },
        ...(offerLogs ? [{ label: "Open logs", icon: "log" as const, run: () => actions.onOpenLogs(thread.id) }] : []),
        { label: "Delete permanently", icon: "trash", danger: true, run: () => actions.onDeleteArchived([thread.id]) },
      ],
    });
  };
  const click = (event: MouseEvent, id: string) => {
    if (event.ctrlKey || event.metaKey) {
      const key = `thread:${id}`;
      const list = pickedRows.list;
      pickedRows.set(list.some((held) => targetKey(held) === key) ? list.filter((held) => targetKey(held) !== key) : [...list, { kind: "thread", id }]);
      return;
    }
    pickedRows.clear();
    actions.onSelectThread(id);
  };

  const threadRows = (list: readonly Thread[], indent: number) =>
    list.map((thread) => (
      <ArchivedRow
        key={thread.id}
        thread={thread}
        indent={indent}
        open={thread.id === openId}
        onClick={click}
        onMenu={threadMenu}
        onRestore={actions.onRestoreThread}
      />
    ));

  const any = threads.length > 0;
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex h-8 shrink-0 items-center gap-1 px-2 text-[11px] font-medium tracking-[0.06em] text-fg-subtle uppercase">
        <span className="flex-1">Archived</span>
        {any && (
          <button type="button" className="btn-icon size-6" aria-label="Collapse all" title="Collapse all" onClick={() => setCollapsed((held) => collapseAll(held, groups))}>
            <Icon name="caret" size={13} />
          </button>
        )}
      </div>
      <div
        role="tree"
        aria-label="Archived"
        aria-multiselectable="true"
        tabIndex={0}
        data-shortcut-context="archivedListFocus"
        className="task-tree min-h-0 flex-1 overflow-y-auto outline-none"
        onClick={(event) => {
          if (event.target === event.currentTarget) pickedRows.clear();
        }}
      >
        {!any && <div className="flex h-7 items-center px-3 text-xs text-fg-subtle">Nothing archived</div>}
        {groups.chats.length > 0 && (
          <>
            <GroupRow name="Chats" level={1} expanded={!collapsed.has("chats")} onToggle={() => toggle("chats")} onMenu={(event) => groupMenu(event, groups.chats.map((thread) => thread.id))} />
            {!collapsed.has("chats") && threadRows(groups.chats, 30)}
          </>
        )}
        {groups.projects.map((entry) => {
          const open = !collapsed.has(entry.project.id);
          return (
            <div key={entry.project.id} role="none">
              <GroupRow
                name={entry.project.name}
                level={1}
                expanded={open}
                onToggle={() => toggle(entry.project.id)}
                onMenu={(event) => groupMenu(event, projectThreads(entry).map((thread) => thread.id))}
              />
              {open &&
                entry.folders.map(({ folder, threads: inFolder }) => {
                  const key = folderCollapseId(folder.id);
                  return (
                    <div key={folder.id} role="none">
                      <GroupRow
                        name={folder.name}
                        level={2}
                        expanded={!collapsed.has(key)}
                        onToggle={() => toggle(key)}
                        onMenu={(event) => groupMenu(event, inFolder.map((thread) => thread.id))}
                      />
                      {!collapsed.has(key) && threadRows(inFolder, 38)}
                    </div>
                  );
                })}
              {open && threadRows(entry.top, 30)}
            </div>
          );
        })}
      </div>
    </div>
  );
});

function GroupRow({ name, level, expanded, onToggle, onMenu }: { name: string; level: 1 | 2; expanded: boolean; onToggle: () => void; onMenu: (event: MouseEvent) => void }) {
  return (
    <div
      role="treeitem"
      aria-level={level}
      aria-expanded={expanded}
      aria-selected={false}
      className="tree-row flex h-7 items-center gap-1.5 pr-1.5"
      style={{ paddingLeft: level === 1 ? 8 : 20 }}
      onClick={onToggle}
      onContextMenu={onMenu}
    >
      <span className={`text-fg-muted transition-transform ${expanded ? "" : "-rotate-90"}`}>
        <Icon name="caret" size={12} />
      </span>
      <span className={`min-w-0 flex-1 truncate ${level === 1 ? "font-medium" : "text-xs"}`}>{name}</span>
    </div>
  );
}

const ArchivedRow = memo(function ArchivedRow({
  thread,
  indent,
  open,
  onClick,
  onMenu,
  onRestore,
}: {
  thread: Thread;
  indent: number;
  open: boolean;
  onClick: (event: MouseEvent, id: string) => void;
  onMenu: (event: MouseEvent, thread: Thread) => void;
  onRestore: (id: string) => void;
}) {
  const picked = useIsPicked(`thread:${thread.id}`);
  const title = capitalize(thread.title);
  return (
    <div
      role="treeitem"
      aria-selected={picked}
      aria-current={open ? "page" : undefined}
      data-thread-id={thread.id}
      className={`tree-row group relative flex h-7 items-center gap-1.5 pr-1.5 ${picked ? "tree-row-picked" : ""} ${open ? "font-medium" : ""}`}
      style={{ paddingLeft: indent }}
      onClick={(event) => onClick(event, thread.id)}
      onContextMenu={(event) => onMenu(event, thread)}
    >
      <span className="tree-fade min-w-0 flex-1 overflow-hidden whitespace-nowrap">{title}</span>
      <button
        type="button"
        className="btn-icon size-6 shrink-0 opacity-0 group-hover:opacity-100 focus:opacity-100"
        aria-label={`Restore ${title}`}
        title="Restore"
        onClick={(event) => {
          event.stopPropagation();
          onRestore(thread.id);
        }}
      >
        <Icon name="restore" />
      </button>
      <span title={agentLabels[thread.agent]} className="shrink-0">
        <AgentLogo kind={thread.agent} size={14} model={thread.model} />
      </span>
    </div>
  );
});
