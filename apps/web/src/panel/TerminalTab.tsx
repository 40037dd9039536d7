// The terminal tab: its header controls (new terminal, the shells menu, kill) and its body (the current
// terminal and, with two or more, the list of terminals at the right).

import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { commands } from "../ipc";
import type { TerminalShell } from "../ipc/types";
import { PopupMenu } from "../shared/PopupMenu";
import { Icon } from "../workspace/icons";
import { ContextMenu, type MenuRequest } from "../workspace/Layout";
import { SHELL_KEY, storeShell } from "./terminals";
import { TerminalIcon } from "./icons";
import { pageTerminals } from "./xterm";

const terminals = pageTerminals;

export function useTerminals() {
  return useSyncExternalStore(terminals.subscribe, terminals.getSnapshot);
}

function ShellsMenuItems({ cwd, close }: { cwd: string | null; close: () => void }) {
  const [shells, setShells] = useState<TerminalShell[] | null>(null);
  // Listed afresh at each opening: a shell installed meanwhile shows up.
  useEffect(() => {
    let live = true;
    commands.terminalShells().then(
      (list) => live && setShells(list),
      () => live && setShells([]),
    );
    return () => {
      live = false;
    };
  }, []);
  if (shells === null) return <div className="px-3 py-1 text-[length:var(--fs-sm)] text-fg-muted">Loading…</div>;
  if (shells.length === 0) return <div className="px-3 py-1 text-[length:var(--fs-sm)] text-fg-muted">No shells found</div>;
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(SHELL_KEY);
  } catch {
    stored = null;
  }
  const marked = shells.some((shell) => shell.path === stored) ? stored : shells[0].path;
  return (
    <>
      {shells.map((shell) => (
        <button
          key={shell.path}
          type="button"
          role="menuitemradio"
          aria-checked={shell.path === marked}
          title={shell.path}
          className="flex h-7 items-center gap-2 px-3 text-left text-[length:var(--fs-sm)] hover:bg-hover"
          onClick={() => {
            close();
            storeShell(shell.path);
            void terminals.start({ forced: true, shell: shell.path, cwd });
          }}
        >
          <span className={`size-1.5 rounded-full ${shell.path === marked ? "bg-accent" : "bg-transparent"}`} />
          {shell.name}
        </button>
      ))}
    </>
  );
}

export function TerminalControls({ cwd }: { cwd: string | null }) {
  const snapshot = useTerminals();
  const count = snapshot.terminals.length;
  return (
    <>
      {count === 1 && <span className="max-w-[160px] truncate text-[length:var(--fs-sm)] text-fg-muted">{snapshot.terminals[0].name}</span>}
      <button
        type="button"
        className="btn-icon size-6"
        aria-label="New terminal"
        title="New terminal"
        onClick={() => void terminals.start({ forced: true, cwd })}
      >
        <Icon name="plus" />
      </button>
      <PopupMenu
        label="Shells"
        alignEnd
        trigger={({ open, toggle }) => (
          <button
            type="button"
            className="btn-icon size-6"
            aria-label="New terminal in a shell"
            title="New terminal in a shell"
            aria-haspopup="menu"
            aria-expanded={open}
            onClick={toggle}
          >
            <Icon name="caret" />
          </button>
        )}
        content={(close) => <ShellsMenuItems cwd={cwd} close={close} />}
      />
      {count < 2 && (
        <button
          type="button"
          className="btn-icon size-6"
          aria-label="Kill terminal"
          title="Kill terminal"
          disabled={snapshot.currentId === null}
          onClick={() => snapshot.currentId !== null && terminals.close(snapshot.currentId)}
        >
          <Icon name="trash" />
        </button>
      )}
    </>
  );
}

export interface TerminalBodyProps {
  cwd: string | null;
  newTerminal: number;
  focusTerminal: number;
  onClose: () => void;
}

export function TerminalBody({ cwd, newTerminal, focusTerminal, onClose }: TerminalBodyProps) {
  const snapshot = useTerminals();
  const area = useRef<HTMLDivElement>(null);
  const [ready, setReady] = useState(false);
  const [menu, setMenu] = useState<MenuRequest | null>(null);
  const closeMenu = useCallback(() => setMenu(null), []);
  const [hovered, setHovered] = useState<number | null>(null);
  const cwdRef = useRef(cwd);
  cwdRef.current = cwd;
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useLayoutEffect(() => {
    terminals.setArea(area.current);
    return () => terminals.setArea(null);
  }, []);

  // Re-attach first (once per page load), then start a terminal when asked to or when there is none.
  useEffect(() => {
    let live = true;
    void terminals.reattach().then(async () => {
      if (!live) return;
      const asked = terminals.takeNewRequest(newTerminal);
      if (asked || terminals.getSnapshot().terminals.length === 0) await terminals.start({ forced: asked, cwd: cwdRef.current });
      if (!live) return;
      setReady(true);
      terminals.show();
      if (terminals.takeFocusRequest(focusTerminal)) terminals.focus();
    });
    return () => {
      live = false;
    };
  }, [newTerminal]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (!ready) return;
    terminals.show();
  }, [ready, snapshot.currentId, snapshot.terminals.length]);

  useEffect(() => {
    if (ready && terminals.takeFocusRequest(focusTerminal)) terminals.focus();
  }, [ready, focusTerminal]);

  // The last terminal going away while the tab shows closes the panel.
  const had = useRef(0);
  useEffect(() => {
    if (had.current > 0 && snapshot.terminals.length === 0) onCloseRef.current();
    had.current = snapshot.terminals.length;
  }, [snapshot.terminals.length]);

  // Fitted again 100 ms after the area's size last changed.
  useEffect(() => {
    const element = area.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const observer = new ResizeObserver(() => {
      clearTimeout(timer);
      timer = setTimeout(() => terminals.fit(), 100);
    });
    observer.observe(element);
    return () => {
      clearTimeout(timer);
      observer.disconnect();
    };
  }, []);

  const list = snapshot.terminals;
  const rowClass = (id: number) => (id === snapshot.currentId ? "bg-selected-muted" : id === hovered ? "bg-hover" : "");
  return (
    <div className="flex h-full min-h-0">
      <div ref={area} role="group" aria-label="Terminal" data-shortcut-context="terminalFocus" className="min-w-0 flex-1 overflow-hidden bg-editor py-1 pl-2" />
      {list.length >= 2 && (
        // The kill buttons stand beside the tab list, row by row: a tab list holds tabs only.
        <div className="flex w-[120px] shrink-0 overflow-y-auto border-l border-border py-1" onMouseLeave={() => setHovered(null)}>
          <div role="tablist" aria-label="Terminals" aria-orientation="vertical" className="flex min-w-0 flex-1 flex-col">
            {list.map((terminal) => {
              const selected = terminal.id === snapshot.currentId;
              return (
                <div
                  key={terminal.id}
                  role="tab"
                  tabIndex={selected ? 0 : -1}
                  aria-selected={selected}
                  title={terminal.exitCode !== null ? `Exited with code ${terminal.exitCode}` : undefined}
                  className={`flex h-[22px] shrink-0 cursor-default items-center gap-1.5 pl-2 text-[length:var(--fs-sm)] ${rowClass(terminal.id)}`}
                  onMouseEnter={() => setHovered(terminal.id)}
                  onClick={() => terminals.select(terminal.id)}
                  onKeyDown={(event) => {
                    if (event.key === "Enter" || event.key === " ") {
                      event.preventDefault();
                      terminals.select(terminal.id);
                    }
                  }}
                  onMouseDown={(event) => {
                    if (event.button === 1) event.preventDefault();
                  }}
                  onAuxClick={(event) => {
                    if (event.button === 1) terminals.close(terminal.id);
                  }}
                  onContextMenu={(event) => {
                    event.preventDefault();
                    setMenu({
                      x: Math.min(event.clientX, window.innerWidth - 170),
                      y: event.clientY,
                      items: [{ label: "Kill terminal", icon: "trash", danger: true, run: () => terminals.close(terminal.id) }],
                    });
                  }}
                >
                  <TerminalIcon />
                  <span className="truncate">{terminal.label}</span>
                </div>
              );
            })}
          </div>
          <div className="flex shrink-0 flex-col">
            {list.map((terminal) => {
              const shown = terminal.id === snapshot.currentId || terminal.id === hovered;
              return (
                <div key={terminal.id} className={`flex h-[22px] shrink-0 items-center pr-1 ${rowClass(terminal.id)}`} onMouseEnter={() => setHovered(terminal.id)}>
                  <button
                    type="button"
                    className={`btn-icon size-[18px] ${shown ? "" : "opacity-0 focus:opacity-100"}`}
                    aria-label={`Kill ${terminal.label}`}
                    title="Kill terminal"
                    onClick={() => terminals.close(terminal.id)}
                  >
                    <Icon name="x" size={12} />
                  </button>
                </div>
              );
            })}
          </div>
        </div>
      )}
      <ContextMenu request={menu} onClose={closeMenu} />
    </div>
  );
}
