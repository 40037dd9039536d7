// The names and shapes both halves of the window shell agree on (docs/shell-protocol.md).

/** DOM event the page dispatches on `document` for every native call; its detail is the call's JSON text. */
export const CALL_EVENT = "quorbelin:call";
/** DOM event the native relay dispatches on `document` with a reply's JSON text as its detail. */
export const REPLY_EVENT = "quorbelin:reply";
/** A channel travels inside command arguments as this prefix followed by its number. */
export const CHANNEL_PREFIX = "__CHANNEL__:";
/** Where the shell serves local files the page may show (each one allowed by "allow_preview" first). */
export const DEFAULT_PREVIEW_BASE = "quorbelin-preview://localhost";
/** The window event that carries file drags over the web view. */
export const DRAG_DROP_EVENT = "drag-drop";
/** Rejection of a call made while no native side is listening (a page opened outside the window). */
export const NO_SHELL = "The window shell is not available";

/** A call as the page sends it. `id` is always the first key: the relay reads it without parsing. */
export interface WireCall {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

/** A reply as the native side sends it: exactly one per call. */
export type WireReply = { id: number; ok: true; value?: unknown } | { id: number; ok: false; error: unknown };

/** What the page puts on `window.__quorbelin` for the native side to call. */
export interface PageDispatch {
  /** A window event: its name and its JSON payload. */
  e(name: string, payload: unknown): void;
  /** A channel message: the channel's number, the message's sequence number (0, 1, 2, ... per channel), its JSON. */
  c(id: number, seq: number, payload: unknown): void;
  /** Optional: a preview origin other than the default (set before the page's scripts run, if at all). */
  previewBase?: string;
}

declare global {
  interface Window {
    __quorbelin?: Partial<PageDispatch>;
  }
}
