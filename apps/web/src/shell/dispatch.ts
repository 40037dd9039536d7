// The page's end of the native-to-page direction: window events and channel messages arrive as calls of
// `window.__quorbelin.e` and `window.__quorbelin.c`, which the native side evaluates in the page.

import type { PageDispatch } from "./protocol";

type EventHandler = (payload: unknown) => void;
type ChannelSink = (seq: number, payload: unknown) => void;

const eventHandlers = new Map<string, Set<EventHandler>>();
const channelSinks = new Map<number, ChannelSink>();

function report(what: string, error: unknown): void {
  console.error(`${what} failed:`, error);
}

function deliverEvent(name: string, payload: unknown): void {
  const handlers = eventHandlers.get(name);
  if (!handlers) return;
  // A copy, so a handler that stops listening does not disturb this round.
  for (const handler of [...handlers]) {
    try {
      handler(payload);
    } catch (error) {
      report(`Handling the window event "${name}"`, error);
    }
  }
}

function deliverChannel(id: number, seq: number, payload: unknown): void {
  // Messages for a channel the page has dropped (or never made) are ignored.
  channelSinks.get(id)?.(seq, payload);
}

/** Installs the dispatcher on `window.__quorbelin`, keeping anything the native side put there first. */
export function installDispatch(): void {
  const target = (window.__quorbelin ??= {}) as Partial<PageDispatch>;
  target.e = deliverEvent;
  target.c = deliverChannel;
}

export function addEventHandler(name: string, handler: EventHandler): () => void {
  let handlers = eventHandlers.get(name);
  if (!handlers) eventHandlers.set(name, (handlers = new Set()));
  // Each subscription is its own entry, even when the same function subscribes twice.
  const entry: EventHandler = (payload) => handler(payload);
  handlers.add(entry);
  return () => {
    handlers.delete(entry);
  };
}

export function addChannelSink(id: number, sink: ChannelSink): void {
  channelSinks.set(id, sink);
}

export function removeChannelSink(id: number): void {
  channelSinks.delete(id);
}

installDispatch();
