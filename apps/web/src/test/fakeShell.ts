// A native side for the unit tests (jsdom): the real relay script over a stand-in for WebKit's message
// handler, answering through the same wire code as the browser tests' fake.

import { answerCall, channelScript, eventScript, type Call, type CallHandler } from "../../e2e/fake/wire";
import relaySource from "../shell/native-relay.js?raw";

export interface FakeShell {
  calls: Call[];
  /** Replaces how calls are answered (the default answers null). */
  handle(handler: CallHandler): void;
  /** The calls of one command, in order. */
  callsOf(cmd: string): Record<string, unknown>[];
  emit(name: string, payload: unknown): void;
  send(id: number, seq: number, payload: unknown): void;
  reset(): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers: { quorbelin?: { postMessage(text: string): Promise<unknown> } } };
  }
}

let shell: FakeShell | undefined;

/** Installs the fake once per test file and returns it. */
export function fakeShell(): FakeShell {
  if (shell) return shell;
  let handler: CallHandler = () => null;
  const calls: Call[] = [];
  window.webkit = {
    messageHandlers: {
      quorbelin: {
        postMessage: (text: string) =>
          answerCall(text, (call) => {
            calls.push(call);
            return handler(call);
          }),
      },
    },
  };
  new Function(relaySource)();
  shell = {
    calls,
    handle(next) {
      handler = next;
    },
    callsOf: (cmd) => calls.filter((call) => call.cmd === cmd).map((call) => call.args),
    emit: (name, payload) => new Function(eventScript(name, payload))(),
    send: (id, seq, payload) => new Function(channelScript([{ id, seq, payload }]))(),
    reset() {
      calls.length = 0;
      handler = () => null;
    },
  };
  return shell;
}
