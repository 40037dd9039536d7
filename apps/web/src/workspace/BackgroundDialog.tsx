// A chat's own background: the background picker in a small modal box. A choice shows at once and is
// saved; when the save fails, the previous choice comes back and the failure's sentence shows under the
// picker.

import { useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import type { ChatBackground, Thread } from "../ipc/types";
import { BackgroundPicker } from "../settings/BackgroundPicker";
import { AlertLine } from "../settings/blocks";
import { capitalize, errorText } from "../shared/format";
import { Icon } from "./icons";
import { Overlay } from "./Layout";

export interface BackgroundDialogProps {
  thread: Thread;
  /** The background every chat shows unless it has its own. */
  shared: ChatBackground;
  onSave: (background: ChatBackground | null) => Promise<void>;
  onClose: () => void;
}

export function BackgroundDialog({ thread, shared, onSave, onClose }: BackgroundDialogProps) {
  const [value, setValue] = useState<ChatBackground | null>(thread.background);
  const [error, setError] = useState<string | null>(null);
  // The choice a failed save goes back to: the last one that was saved.
  const saved = useRef<ChatBackground | null>(thread.background);
  const attempt = useRef(0);
  const box = useRef<HTMLDivElement>(null);
  const title = capitalize(thread.title);

  useLayoutEffect(() => {
    const before = document.activeElement;
    box.current?.focus();
    // After the commit that removes the dialog: the workspace behind is inert until then.
    return () =>
      queueMicrotask(() => {
        if (before instanceof HTMLElement && before.isConnected) before.focus();
      });
  }, []);

  const choose = (background: ChatBackground | null) => {
    const mine = ++attempt.current;
    setValue(background);
    setError(null);
    onSave(background).then(
      () => {
        saved.current = background;
      },
      (failure: unknown) => {
        // A later choice in flight decides what shows.
        if (mine !== attempt.current) return;
        setValue(saved.current);
        setError(errorText(failure));
      },
    );
  };

  // Keys stay in the dialog; Escape closes it.
  const onKeyDown = (event: KeyboardEvent) => {
    event.stopPropagation();
    if (event.key === "Escape") {
      event.preventDefault();
      onClose();
    }
  };

  return (
    <Overlay dim onDismiss={onClose}>
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label={`Background of ${title}`}
        tabIndex={-1}
        className="w-[min(480px,calc(100vw-32px))] rounded-[var(--radius-lg)] border border-border bg-editor p-4 text-fg shadow-[var(--shadow-popup)] outline-none"
        onKeyDown={onKeyDown}
      >
        <div className="mb-3 flex items-center gap-2">
          <h2 className="min-w-0 flex-1 truncate text-[length:var(--fs-lg)] font-semibold">{title}</h2>
          <button type="button" className="btn-icon" aria-label="Close" title="Close" onClick={onClose}>
            <Icon name="x" size={16} />
          </button>
        </div>
        <BackgroundPicker label="Background of this chat" value={value} onChange={choose} shared={shared} />
        <AlertLine text={error} />
      </div>
    </Overlay>
  );
}
