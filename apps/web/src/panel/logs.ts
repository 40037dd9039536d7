// The Output tab's model: which logs there are and how they are named, how a log line is coloured, the
// view that keeps the newest 20,000 lines, and the follower that reads a log as it grows.

import { commands } from "../ipc";
import type { LogChunk, LoggingSettings } from "../ipc/types";
import { agentKinds, agentLabels } from "../shared/labels";
import type { AgentKind } from "../ipc/types";

export type LogLevelKey = Exclude<keyof LoggingSettings, "threadMenu" | "threads">;

export interface LogChannel {
  /** The log's file name, which `read_log` takes as its channel. */
  id: string;
  name: string;
  /** The entry of the settings' `logging` that sets this log's level. */
  key: LogLevelKey;
}

const agentFile = /^agent-(.+)\.log$/u;

function describe(file: string): LogChannel & { rank: number } {
  if (file === "main.log") return { id: file, name: "Main", key: "app", rank: 0 };
  if (file === "window.log") return { id: file, name: "Window", key: "window", rank: 1 };
  if (file === "imports.log") return { id: file, name: "Imports", key: "imports", rank: 3 };
  const agent = agentFile.exec(file)?.[1];
  if (agent !== undefined) {
    const name = agentKinds.includes(agent as AgentKind) ? agentLabels[agent as AgentKind] : file;
    return { id: file, name, key: "agents", rank: 2 };
  }
  return { id: file, name: file, key: "agents", rank: 3 };
}

/** The logs `log_channels` lists, named and in order: Main, Window, the agents' logs, then the rest, by name. */
export function logChannels(files: readonly string[]): LogChannel[] {
  return [...new Set(files)]
    .map(describe)
    .sort((a, b) => a.rank - b.rank || a.name.localeCompare(b.name) || a.id.localeCompare(b.id))
    .map(({ id, name, key }) => ({ id, name, key }));
}

export const MAX_LOG_LINES = 20_000;

const stamped = /^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}) (\[([A-Za-z]+)\])(.*)$/su;

const levelClasses: Record<string, string> = {
  trace: "text-fg-subtle",
  debug: "text-fg-subtle",
  info: "text-accent-text",
  warn: "text-warning",
  warning: "text-warning",
  error: "text-danger",
};

export interface LineParts {
  time: string;
  /** The level in its brackets, as written. */
  level: string;
  /** The colour class of the level; empty for a level word without a colour. */
  levelClass: string;
  rest: string;
}

/** A stamped line's parts for colouring; null for a line that is shown plain. */
export function lineParts(line: string): LineParts | null {
  const match = stamped.exec(line);
  if (!match) return null;
  return { time: match[1], level: match[2], levelClass: levelClasses[match[3].toLowerCase()] ?? "", rest: match[4] };
}

function lineElement(document: Document, line: string): HTMLElement {
  const element = document.createElement("div");
  const parts = lineParts(line);
  if (!parts) {
    element.textContent = line;
    return element;
  }
  const time = document.createElement("span");
  time.className = "text-fg-subtle";
  time.textContent = parts.time;
  const level = document.createElement("span");
  if (parts.levelClass) level.className = parts.levelClass;
  level.textContent = parts.level;
  element.append(time, " ", level, parts.rest);
  return element;
}

/**
 * The lines of one log in an element that scrolls. Lines are plain elements written directly: a log
 * grows by thousands of lines a second, and each line is drawn once and never changes.
 */
export class LogView {
  constructor(
    private readonly element: HTMLElement,
    private readonly limit = MAX_LOG_LINES,
  ) {}

  clear(): void {
    this.element.replaceChildren();
  }

  get lineCount(): number {
    return this.element.childElementCount;
  }

  /** Adds the text's non-empty lines, drops the oldest beyond the limit, and keeps following when it was at the bottom. */
  append(text: string): void {
    const element = this.element;
    const atBottom = element.scrollHeight - element.scrollTop - element.clientHeight <= 4;
    const lines = text.split(/\r?\n/u).filter((line) => line !== "");
    if (lines.length === 0) return;
    const document = element.ownerDocument;
    const fragment = document.createDocumentFragment();
    // Lines that would be dropped at once are never drawn.
    for (const line of lines.slice(-this.limit)) fragment.append(lineElement(document, line));
    element.append(fragment);
    const excess = element.childElementCount - this.limit;
    if (excess > 0) {
      // One range removal: dropping thousands of lines one by one would take longer than drawing them.
      const range = document.createRange();
      range.setStartBefore(element.firstElementChild!);
      range.setEndAfter(element.children[excess - 1]);
      range.deleteContents();
    }
    if (atBottom) element.scrollTop = element.scrollHeight;
  }
}

export interface LogSource {
  readLog(channel: string, offset: number, file: string | null): Promise<LogChunk>;
}

const engineLogs: LogSource = { readLog: (channel, offset, file) => commands.readLog(channel, offset, file) };

/**
 * Reads a log from its start and then every 500 ms after the previous answer, until stopped. Each chunk
 * carries the identity of the file it came from and the next read hands it back, so the engine can tell
 * a log that was rotated (a new file, even one that already grew past the old offset) and start over.
 */
export function followLog(channel: string, view: Pick<LogView, "clear" | "append">, source: LogSource = engineLogs, everyMs = 500): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let offset = 0;
  let file: string | null = null;
  view.clear();
  const read = async () => {
    try {
      const chunk = await source.readLog(channel, offset, file);
      if (stopped) return;
      if (chunk.reset) view.clear();
      if (chunk.text) view.append(chunk.text);
      offset = chunk.offset;
      file = chunk.file || null;
    } catch {
      // A log that cannot be read now may be readable at the next turn.
    }
    if (!stopped) timer = setTimeout(() => void read(), everyMs);
  };
  void read();
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}
