// When the composer takes or gives up the keyboard focus, and when it is read-only.

import type { Editor } from "@tiptap/core";
import { useEffect, useRef } from "react";

/** Whether the person is typing somewhere already: a text field, an editable element or a kept-focus area. */
export function isEditableElement(element: Element | null): boolean {
  if (!element || element === document.body || element === document.documentElement) return false;
  if ((element as HTMLElement).isContentEditable) return true;
  if (["INPUT", "TEXTAREA", "SELECT"].includes(element.tagName)) return true;
  return !!element.closest("[data-keeps-focus]");
}

const nothingFocused = () => !document.activeElement || document.activeElement === document.body || document.activeElement === document.documentElement;

export interface FocusFlags {
  deferFocus: boolean;
  disabled: boolean;
  sending: boolean;
  working: boolean;
}

/**
 * The editor takes the focus when it is created and when a turn ends, unless the person is busy
 * elsewhere; it is read-only while something else wants the person's answer, while the chat cannot
 * send, and while a send is in flight.
 */
export function useComposerFocus(editor: Editor | null, { deferFocus, disabled, sending, working }: FocusFlags): void {
  const locked = deferFocus || disabled || sending;

  useEffect(() => {
    if (!editor || editor.isDestroyed) return;
    if (!deferFocus && !disabled && !isEditableElement(document.activeElement)) editor.commands.focus("end");
  }, [editor]); // eslint-disable-line react-hooks/exhaustive-deps

  const wasWorking = useRef(working);
  useEffect(() => {
    const ended = wasWorking.current && !working;
    wasWorking.current = working;
    if (ended && editor && !editor.isDestroyed && !deferFocus && !disabled && nothingFocused()) editor.commands.focus("end");
  }, [working]); // eslint-disable-line react-hooks/exhaustive-deps

  const wasLocked = useRef(false);
  useEffect(() => {
    if (!editor || editor.isDestroyed) return;
    const before = wasLocked.current;
    wasLocked.current = locked;
    if (editor.isEditable === locked) editor.setEditable(!locked, false);
    const dom = editor.view.dom;
    const hasFocus = dom.contains(document.activeElement);
    if (locked && (deferFocus || disabled) && hasFocus) (document.activeElement as HTMLElement).blur();
    else if (!locked && before && (nothingFocused() || hasFocus)) editor.commands.focus();
  }, [editor, locked, deferFocus, disabled]);
}
