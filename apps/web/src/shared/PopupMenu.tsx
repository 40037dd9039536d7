import { useCallback, useRef, useState, type ReactNode } from "react";
import { useDismiss } from "./hooks";

export interface PopupMenuProps {
  /** Draws the trigger, given whether the menu is open and a function that opens or closes it. */
  trigger: (state: { open: boolean; toggle: () => void }) => ReactNode;
  /** Draws the menu's items, given a function that closes the menu. */
  content: (close: () => void) => ReactNode;
  /** Opens above the trigger instead of below it. */
  up?: boolean;
  /** Aligns the menu's right edge with the trigger's instead of its left edge. */
  alignEnd?: boolean;
  label: string;
}

/** A menu under (or over) its trigger that closes on a press outside it and on Escape. */
export function PopupMenu({ trigger, content, up = false, alignEnd = false, label }: PopupMenuProps) {
  const [open, setOpen] = useState(false);
  const container = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  const toggle = useCallback(() => setOpen((was) => !was), []);
  useDismiss(container, open, close);
  return (
    <div ref={container} className="relative inline-flex">
      {trigger({ open, toggle })}
      {open && (
        <div
          role="menu"
          aria-label={label}
          className={[
            "absolute z-50 flex min-w-[200px] flex-col rounded-[var(--radius)] border border-border bg-elevated py-1 shadow-[var(--shadow-popup)]",
            up ? "bottom-full mb-1" : "top-full mt-1",
            alignEnd ? "right-0" : "left-0",
          ].join(" ")}
        >
          {content(close)}
        </div>
      )}
    </div>
  );
}
