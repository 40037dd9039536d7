// The suggestion menus drawn above the composer's editor. A press on a row keeps the focus in the
// editor, so the person can go on typing after picking with the mouse.

import { useEffect } from "react";
import { Icon } from "../workspace/icons";
import type { FileItem, MenuEntry, MenuKind } from "./menus";

const keepFocus = (event: React.MouseEvent) => event.preventDefault();
const rowClass = "flex cursor-pointer items-baseline gap-2 rounded px-2 py-1 text-sm hover:bg-hover aria-selected:bg-selected";

export function FileMenuView({ items, active, onPick }: { items: readonly FileItem[]; active: number; onPick: (item: FileItem) => void }) {
  return (
    <div role="listbox" aria-label="Files" className="w-full rounded-lg border border-border-strong bg-elevated p-1 shadow-[var(--shadow-popup)]">
      {items.length === 0 && <div className="px-2 py-1 text-sm text-fg-muted">No matching files</div>}
      {items.map((item, index) => (
        <div key={item.id} role="option" aria-selected={index === active} className={rowClass} onMouseDown={keepFocus} onClick={() => onPick(item)}>
          {item.id.endsWith("/") && <Icon name="folder" size={14} />}
          <span className="truncate font-mono text-xs">{item.label}</span>
        </div>
      ))}
    </div>
  );
}

const titles: Record<MenuKind, [string, string]> = {
  command: ["Slash commands", "No matching command."],
  skill: ["Skills", "No matching skill."],
  agent: ["Agents", "No matching agent."],
};

export function CommandMenuView(props: {
  kind: MenuKind;
  matches: readonly MenuEntry[];
  active: MenuEntry | null;
  /** The symbol the person typed, shown in place of the canonical one. */
  typed: string;
  optionRef: React.RefObject<HTMLElement | null>;
  onSelect: (name: string) => void;
}) {
  const { kind, matches, active, typed, optionRef } = props;
  useEffect(() => {
    optionRef.current?.scrollIntoView({ block: "nearest" });
  }, [active, optionRef]);
  const [label, none] = titles[kind];
  return (
    <div role="listbox" aria-label={label} className="max-h-[min(50vh,32rem)] w-full overflow-y-auto rounded-lg border border-border-strong bg-elevated p-1 shadow-[var(--shadow-popup)]">
      {matches.length === 0 && <div className="px-2 py-1 text-sm text-fg-muted">{none}</div>}
      {matches.map((entry) => (
        <div
          key={entry.name}
          ref={entry === active ? (element) => void (optionRef.current = element) : undefined}
          role="option"
          aria-selected={entry === active}
          className={rowClass}
          onMouseDown={keepFocus}
          onClick={() => props.onSelect(entry.name)}
        >
          <span className="shrink-0 font-mono text-xs">{typed + entry.name.slice(1)}</span>
          <span className="truncate text-xs text-fg-muted">{entry.description}</span>
        </div>
      ))}
    </div>
  );
}
