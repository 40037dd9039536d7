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

/** Lines held in one block of the view. */
const BLOCK_LINES = 100;

interface Block {
  lines: string[];
  element: HTMLDivElement;
  built: boolean;
}

/**
 * The lines of one log in an element that scrolls. A log grows by thousands of lines a second, so lines
 * are held in blocks of 100: a block starts as an empty box of its lines' height, and its line elements
 * are built once, in the frame it comes into view or, one a frame on time, nearest the view first, in the
 * frames after. A built block is skipped by layout while off screen. So a read of ten thousand lines costs the
 * frame only the lines in view, and the page keeps answering while it comes in.
 */
export class LogView {
  private blocks: Block[] = [];
  private held = 0;
  private frame: number | null = null;
  private lineHeight = 0;
  /** When the last frame that built blocks began. */
  private lastFrame = 0;
  private skipped = 0;

  constructor(
    private readonly element: HTMLElement,
    private readonly limit = MAX_LOG_LINES,
  ) {}

  clear(): void {
    this.cancel();
    this.blocks = [];
    this.held = 0;
    this.element.replaceChildren();
    this.element.dataset.lines = "0";
  }

  /** Stops building (the view is going away). */
  cancel(): void {
    if (this.frame !== null) cancelAnimationFrame(this.frame);
    this.frame = null;
  }

  /** The lines the view holds, built or not. */
  get lineCount(): number {
    return this.held;
  }

  /** Adds the text's non-empty lines, drops the oldest beyond the limit, and keeps following when it was at the bottom. */
  append(text: string): void {
    let lines: string[] = [];
    for (const raw of text.split("\n")) {
      const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
      if (line !== "") lines.push(line);
    }
    if (lines.length === 0) return;
    const element = this.element;
    const atBottom = element.scrollHeight - element.scrollTop - element.clientHeight <= 4;
    // Lines that would be dropped at once are never held.
    if (lines.length >= this.limit) {
      this.clear();
      lines = lines.slice(-this.limit);
    }
    const document = element.ownerDocument;
    let at = 0;
    const last = this.blocks.at(-1);
    if (last && last.lines.length < BLOCK_LINES) {
      const added = lines.slice(0, BLOCK_LINES - last.lines.length);
      last.lines.push(...added);
      if (last.built) last.element.append(...added.map((line) => lineElement(document, line)));
      size(last);
      at = added.length;
    }
    const fragment = document.createDocumentFragment();
    for (; at < lines.length; at += BLOCK_LINES) {
      const block: Block = { lines: lines.slice(at, at + BLOCK_LINES), element: document.createElement("div"), built: false };
      size(block);
      this.blocks.push(block);
      fragment.append(block.element);
    }
    element.append(fragment);
    this.held += lines.length;
    this.drop(this.held - this.limit);
    // How many lines the view holds, built or not, for whoever reads the page.
    element.dataset.lines = String(this.held);
    if (atBottom) element.scrollTop = element.scrollHeight;
    this.schedule();
  }

  private schedule(): void {
    if (this.frame === null && this.blocks.some((block) => !block.built)) this.frame = requestAnimationFrame((now) => this.build(now));
  }

  /**
   * Builds the blocks in view and, when this frame came on time, the one nearest them: on a busy page the
   * lines out of view wait rather than make the frames later still.
   */
  private build(now: number): void {
    // A late frame skips the rest, but never more than three in a row, so building always ends.
    const late = this.lastFrame !== 0 && now - this.lastFrame > 20 && this.skipped < 3;
    this.skipped = late ? this.skipped + 1 : 0;
    this.lastFrame = now;
    this.frame = null;
    const element = this.element;
    this.lineHeight ||= parseFloat(getComputedStyle(element).lineHeight) || 18;
    const top = element.scrollTop;
    const bottom = top + element.clientHeight;
    let start = 0;
    const waiting: { block: Block; distance: number }[] = [];
    for (const block of this.blocks) {
      const end = start + block.lines.length * this.lineHeight;
      if (!block.built) waiting.push({ block, distance: end < top ? top - end : start > bottom ? start - bottom : 0 });
      start = end;
    }
    waiting.sort((a, b) => a.distance - b.distance);
    let beyond = 0;
    for (const { block, distance } of waiting) {
      if (distance > 0 && (late || beyond++ > 0)) break;
      const fragment = element.ownerDocument.createDocumentFragment();
      for (const line of block.lines) fragment.append(lineElement(element.ownerDocument, line));
      block.element.append(fragment);
      block.built = true;
      size(block);
    }
    this.schedule();
  }

  /** Removes the oldest `count` lines: whole blocks, then the first lines of the next. */
  private drop(count: number): void {
    let left = Math.min(count, this.held);
    if (left <= 0) return;
    this.held -= left;
    while (left > 0) {
      const block = this.blocks[0];
      if (block.lines.length <= left) {
        left -= block.lines.length;
        block.element.remove();
        this.blocks.shift();
        continue;
      }
      block.lines.splice(0, left);
      if (block.built) {
        const range = block.element.ownerDocument.createRange();
        range.setStartBefore(block.element.firstElementChild!);
        range.setEndAfter(block.element.children[left - 1]);
        range.deleteContents();
      }
      size(block);
      left = 0;
    }
  }
}

/**
 * A block's height: an empty block is a box of its lines' height (lines never wrap, one line height each).
 * A built block of a full hundred lines is skipped by layout while off screen and keeps that height
 * meanwhile. A shorter one (the last, still filling; the first, losing its oldest) is always laid out: its
 * lines change, and the web view keeps a skipped block at the size it had before they did.
 */
function size(block: Block): void {
  const height = `calc(${block.lines.length} * 1.5em)`;
  const style = block.element.style;
  if (!block.built) {
    style.height = height;
    return;
  }
  style.height = "";
  const skipped = block.lines.length === BLOCK_LINES;
  style.contentVisibility = skipped ? "auto" : "";
  style.containIntrinsicBlockSize = skipped ? height : "";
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
