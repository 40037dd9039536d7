// The page-to-native direction: one named call with one JSON object of arguments, answered exactly once
// with a JSON value or an error. The page hands each call to the native relay as a DOM event on
// `document`; the relay (which only the top frame's isolated script world has) passes it to WebKit's
// script message handler and hands the reply back the same way. See docs/shell-protocol.md.

import { CALL_EVENT, NO_SHELL, REPLY_EVENT, type WireReply } from "./protocol";

interface Waiter {
  resolve(value: unknown): void;
  reject(error: unknown): void;
  measured?: (reply: ReplySize) => void;
}

/** How large an answer was as text, and how long reading it took in the page. */
export interface ReplySize {
  bytes: number;
  parseMs: number;
}

let lastCallId = 0;
const waiting = new Map<number, Waiter>();
let listening = false;

function onReply(event: Event): void {
  const text = (event as CustomEvent<unknown>).detail;
  if (typeof text !== "string") return;
  let reply: WireReply;
  const started = performance.now();
  try {
    reply = JSON.parse(text) as WireReply;
  } catch {
    return;
  }
  const parseMs = performance.now() - started;
  if (reply === null || typeof reply !== "object" || typeof reply.id !== "number") return;
  const waiter = waiting.get(reply.id);
  if (!waiter) return; // answered already, or a call of an earlier page
  waiting.delete(reply.id);
  waiter.measured?.({ bytes: text.length, parseMs });
  if (reply.ok === true) waiter.resolve(reply.value ?? null);
  else waiter.reject(reply.ok === false ? reply.error : "The window shell sent a malformed answer");
}

/**
 * Calls a native command (or a shell plug-in command, "plugin:NAME|COMMAND") by name; `measured` hears the
 * size of the answer and the time spent reading it.
 */
export function invoke<T = unknown>(cmd: string, args?: object, measured?: (reply: ReplySize) => void): Promise<T> {
  if (!listening) {
    document.addEventListener(REPLY_EVENT, onReply);
    listening = true;
  }
  const id = ++lastCallId;
  let text: string;
  try {
    // Key order matters: the relay finds the id at the very start of the text.
    text = JSON.stringify({ id, cmd, args: args ?? {} });
  } catch (error) {
    return Promise.reject(error instanceof Error ? error.message : String(error));
  }
  return new Promise<T>((resolve, reject) => {
    waiting.set(id, { resolve: resolve as (value: unknown) => void, reject, measured });
    const call = new CustomEvent(CALL_EVENT, { detail: text, cancelable: true });
    // The relay takes a call by cancelling its event; an event nobody took means there is no native side.
    if (document.dispatchEvent(call)) {
      waiting.delete(id);
      reject(NO_SHELL);
    }
  });
}

/** Calls still waiting for their answer (for diagnostics and tests). */
export function pendingCalls(): number {
  return waiting.size;
}
