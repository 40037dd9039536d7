// Quorbelin's page-side client of the window shell: named native calls, window events, channels, the
// preview URL of a local file, dialogs, the opener, the application version and file drags over the web
// view. The wire protocol underneath is written down in docs/shell-protocol.md.

import { addEventHandler } from "./dispatch";
import { DEFAULT_PREVIEW_BASE, DRAG_DROP_EVENT } from "./protocol";
import { invoke } from "./transport";

export { Channel } from "./channel";
export { invoke } from "./transport";
export { NO_SHELL } from "./protocol";

/** Listens to a window event; the handler gets the event's payload. Resolves to the function that stops listening. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return Promise.resolve(addEventHandler(event, handler as (payload: unknown) => void));
}

/** The URL under which the web view may load a local file, once native code has allowed its path. */
export function previewUrl(path: string): string {
  const base = (window.__quorbelin?.previewBase ?? DEFAULT_PREVIEW_BASE).replace(/\/+$/, "");
  const segments = path.split("/").map(encodeURIComponent);
  if (segments[0] !== "") segments.unshift("");
  return base + segments.join("/");
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export type MessageKind = "info" | "warning" | "error";

export interface MessageOptions {
  title?: string;
  kind?: MessageKind;
  okLabel?: string;
  cancelLabel?: string;
}

/** Shows a message with one OK button. */
export async function message(text: string, options: MessageOptions = {}): Promise<void> {
  await invoke<boolean>("plugin:dialog|message", { message: text, ...options, buttons: "ok" });
}

/** Asks with OK and Cancel; true when the person chose OK. */
export function confirm(text: string, options: MessageOptions = {}): Promise<boolean> {
  return invoke<boolean>("plugin:dialog|message", { message: text, ...options, buttons: "okCancel" });
}

/** Asks with Yes and No; true when the person chose Yes. */
export function ask(text: string, options: MessageOptions = {}): Promise<boolean> {
  return invoke<boolean>("plugin:dialog|message", { message: text, ...options, buttons: "yesNo" });
}

export interface OpenOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The open dialog for files or folders: the chosen paths, or null when the person cancelled. */
export async function open(options: OpenOptions & { multiple: true }): Promise<string[] | null>;
export async function open(options?: OpenOptions): Promise<string | null>;
export async function open(options: OpenOptions = {}): Promise<string | string[] | null> {
  const paths = await invoke<string[] | null>("plugin:dialog|open", {
    title: options.title,
    directory: options.directory ?? false,
    multiple: options.multiple ?? false,
    defaultPath: options.defaultPath,
    filters: options.filters ?? [],
  });
  if (!paths || paths.length === 0) return null;
  return options.multiple ? paths : paths[0];
}

export interface SaveOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The save dialog: the chosen path, or null when the person cancelled. */
export function save(options: SaveOptions = {}): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|save", {
    title: options.title,
    defaultPath: options.defaultPath,
    filters: options.filters ?? [],
  });
}

/** Opens a web or mail address with the desktop's handler (mailto:, tel:, http: and https: only). */
export function openUrl(url: string): Promise<void> {
  return invoke<null>("plugin:opener|open_url", { url }).then(() => undefined);
}

/** Shows a file in the desktop's file manager. */
export function revealItemInDir(path: string): Promise<void> {
  return invoke<null>("plugin:opener|reveal_item_in_dir", { path }).then(() => undefined);
}

/** The application's version, from the built-in configuration. */
export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

export interface DragPosition {
  x: number;
  y: number;
}

/** A file drag over the web view. Positions are in device pixels; listeners divide by `devicePixelRatio`. */
export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: DragPosition }
  | { type: "over"; position: DragPosition }
  | { type: "drop"; paths: string[]; position: DragPosition }
  | { type: "leave" };

export function onDragDrop(handler: (event: DragDropEvent) => void): Promise<() => void> {
  return listen<DragDropEvent>(DRAG_DROP_EVENT, handler);
}
