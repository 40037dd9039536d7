// Channels carry a stream of messages from native code to the page (terminal frames, the agents and
// skills lists). The page makes the channel, passes it as a command argument, and gets every message in
// the order the native side sent it: a message that arrives ahead of its predecessor is held back.

import { addChannelSink, removeChannelSink } from "./dispatch";
import { CHANNEL_PREFIX } from "./protocol";

let lastChannelId = 0;

export class Channel<T = unknown> {
  readonly id: number;
  private handler: (message: T) => void;
  private next = 0;
  private readonly early = new Map<number, T>();

  constructor(onMessage: (message: T) => void = () => {}) {
    this.id = ++lastChannelId;
    this.handler = onMessage;
    addChannelSink(this.id, (seq, payload) => this.receive(seq, payload as T));
  }

  set onmessage(handler: (message: T) => void) {
    this.handler = handler;
  }

  /** Stops delivery; later messages for this channel are dropped. */
  close(): void {
    removeChannelSink(this.id);
    this.early.clear();
  }

  /** How a channel travels inside command arguments. */
  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }

  private receive(seq: number, message: T): void {
    if (!Number.isSafeInteger(seq) || seq < this.next || this.early.has(seq)) return; // repeated or bogus
    if (seq > this.next) {
      this.early.set(seq, message);
      return;
    }
    this.deliver(message);
    while (this.early.has(this.next)) {
      const held = this.early.get(this.next) as T;
      this.early.delete(this.next);
      this.deliver(held);
    }
  }

  private deliver(message: T): void {
    // Counted before the handler runs, so a handler that throws does not stall the stream.
    this.next++;
    try {
      this.handler(message);
    } catch (error) {
      console.error(`A message of channel ${this.id} failed:`, error);
    }
  }
}
