// The terminals this page knows, for as long as the page lives: closing the panel keeps them, and a page
// reload finds the engine's shells again and re-attaches to them. Each entry joins an emulator in the page
// to a shell of the engine through the frame channel the engine writes the shell's output to.

import type { IDisposable, ITerminalOptions } from "@xterm/xterm";
import { copyToClipboard } from "../artifacts/copy";
import { commands } from "../ipc";
import type { AttachedTerminal, TerminalFrame, TerminalSettings } from "../ipc/types";
import { errorText } from "../shared/format";
import { routeKeyEvent } from "./keys";
import { emulatorOptions, terminalTheme, watchTheme } from "./theme";

/** What the list needs of an emulator (xterm.js's `Terminal`). */
export interface Emulator {
  readonly cols: number;
  readonly rows: number;
  options: ITerminalOptions;
  open(parent: HTMLElement): void;
  write(data: string, callback?: () => void): void;
  refresh(start: number, end: number): void;
  focus(): void;
  dispose(): void;
  hasSelection(): boolean;
  getSelection(): string;
  clearSelection(): void;
  paste(text: string): void;
  onData(listener: (data: string) => void): IDisposable;
  onBinary(listener: (data: string) => void): IDisposable;
  onResize(listener: (size: { cols: number; rows: number }) => void): IDisposable;
  onSelectionChange(listener: () => void): IDisposable;
  attachCustomKeyEventHandler(handler: (event: KeyboardEvent) => boolean): void;
}

export interface MadeEmulator {
  emulator: Emulator;
  fit: { fit(): void };
}

export type MakeEmulator = (options: ITerminalOptions) => MadeEmulator;

export const SHELL_KEY = "quorbelin-terminal-shell";

/** The grey line a shell that failed leaves on its screen. */
export function exitLine(name: string, code: number): string {
  return `\r\n\x1b[90mThe terminal process "${name}" terminated with exit code: ${code}.\x1b[0m\r\n`;
}

interface Entry {
  id: number;
  attachment: number;
  name: string;
  emulator: Emulator;
  fit: { fit(): void };
  element: HTMLElement;
  opened: boolean;
  backlog: string;
  exitCode: number | null;
  resizeTimer?: ReturnType<typeof setTimeout>;
}

export interface TerminalView {
  id: number;
  name: string;
  /** The name for the first terminal, the name and its 1-based position for the others. */
  label: string;
  exitCode: number | null;
}

export interface TerminalsSnapshot {
  terminals: readonly TerminalView[];
  currentId: number | null;
  /** Why the last start failed, for the panel's error line. */
  error: string | null;
}

export interface StartRequest {
  forced: boolean;
  /** The shell's path; none takes the stored shell, or the engine's default. */
  shell?: string | null;
  cwd: string | null;
}

/**
 * Frames a channel brings before its entry exists (a shell's first output can come before the answer
 * that names it) wait here, and go to the entry in order once it is made.
 */
class FrameQueue {
  private held: TerminalFrame[] = [];
  private target: ((frame: TerminalFrame) => void) | null = null;

  readonly receive = (frame: TerminalFrame) => {
    if (this.target) this.target(frame);
    else this.held.push(frame);
  };

  bind(target: (frame: TerminalFrame) => void): void {
    this.target = target;
    const held = this.held;
    this.held = [];
    for (const frame of held) target(frame);
  }
}

function storedShell(): string | null {
  try {
    return localStorage.getItem(SHELL_KEY);
  } catch {
    return null;
  }
}

export function storeShell(path: string): void {
  try {
    localStorage.setItem(SHELL_KEY, path);
  } catch {
    // storage refused: the menu marks the first shell
  }
}

async function clipboardText(): Promise<string> {
  try {
    return await navigator.clipboard.readText();
  } catch {
    return "";
  }
}

export class TerminalList {
  private entries: Entry[] = [];
  private currentId: number | null = null;
  private error: string | null = null;
  private snapshot: TerminalsSnapshot = { terminals: [], currentId: null, error: null };
  private readonly listeners = new Set<() => void>();
  private settings: TerminalSettings | null = null;
  private reattaching: Promise<void> | null = null;
  private starting = false;
  private waiting: StartRequest | null = null;
  private area: HTMLElement | null = null;
  private stopWatchingTheme: (() => void) | null = null;
  private seenNewRequest = 0;
  private seenFocusRequest = 0;

  constructor(private readonly make: MakeEmulator) {}

  readonly subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  readonly getSnapshot = () => this.snapshot;

  private changed(): void {
    const current = this.current();
    this.snapshot = {
      terminals: this.entries.map((entry, index) => ({
        id: entry.id,
        name: entry.name,
        label: index === 0 ? entry.name : `${entry.name} ${index + 1}`,
        exitCode: entry.exitCode,
      })),
      currentId: current?.id ?? null,
      error: this.error,
    };
    this.listeners.forEach((listener) => listener());
  }

  /** The one last selected, or the newest when that one is gone. */
  private current(): Entry | null {
    return this.entries.find((entry) => entry.id === this.currentId) ?? this.entries.at(-1) ?? null;
  }

  private options(): ITerminalOptions {
    return this.settings ? emulatorOptions(this.settings) : { theme: terminalTheme() };
  }

  /** The settings' `terminal` record: every terminal takes a changed one, and opened ones are fitted again. */
  setSettings(settings: TerminalSettings): void {
    if (this.settings !== null && JSON.stringify(this.settings) === JSON.stringify(settings)) return;
    this.settings = settings;
    const options = this.options();
    for (const entry of this.entries) {
      entry.emulator.options = options;
      if (entry.opened) entry.fit.fit();
    }
    if (!this.stopWatchingTheme && typeof MutationObserver !== "undefined") {
      this.stopWatchingTheme = watchTheme(() => {
        const theme = terminalTheme();
        for (const entry of this.entries) entry.emulator.options = { theme };
      });
    }
  }

  /** The element terminals are shown in, while the terminal tab shows; starting a terminal needs it. */
  setArea(area: HTMLElement | null): void {
    this.area = area;
  }

  setError(error: string | null): void {
    if (this.error === error) return;
    this.error = error;
    this.changed();
  }

  private frame(entry: Entry, frame: TerminalFrame): void {
    if (!this.entries.includes(entry)) return;
    if (frame.type === "output") {
      this.write(entry, frame.data);
    } else if (frame.code !== null && frame.code !== 0 && entry.exitCode === null) {
      entry.exitCode = frame.code;
      this.write(entry, exitLine(entry.name, frame.code));
      this.changed();
    } else {
      this.close(entry.id);
    }
  }

  private write(entry: Entry, data: string): void {
    if (entry.opened) entry.emulator.write(data);
    else entry.backlog += data;
  }

  private wire(entry: Entry): void {
    const { emulator } = entry;
    const send = (data: string) => {
      if (entry.exitCode !== null || !this.entries.includes(entry)) return;
      commands.terminalWrite(entry.id, entry.attachment, data).catch(() => {});
    };
    emulator.onData(send);
    // Binary input travels as text, which reaches the shell as UTF-8: only bytes below 0x80 arrive unchanged,
    // so a report carrying higher bytes (an old-style mouse report far right) is dropped, not garbled.
    emulator.onBinary((data) => {
      if (/^[\x00-\x7f]*$/u.test(data)) send(data);
    });
    emulator.onResize(({ cols, rows }) => {
      clearTimeout(entry.resizeTimer);
      entry.resizeTimer = setTimeout(() => {
        if (this.entries.includes(entry)) commands.terminalResize(entry.id, entry.attachment, cols, rows).catch(() => {});
      }, 100);
    });
    emulator.onSelectionChange(() => {
      const selection = emulator.getSelection();
      if (this.settings?.copyOnSelection && selection !== "") void copyToClipboard(selection).catch(() => {});
    });
    emulator.attachCustomKeyEventHandler((event) => {
      const route = routeKeyEvent(event, emulator.hasSelection());
      if (route === "copy") {
        event.preventDefault();
        void copyToClipboard(emulator.getSelection()).catch(() => {});
      }
      return route === "terminal";
    });
    entry.element.addEventListener("contextmenu", (event) => {
      const behaviour = this.settings?.rightClickBehavior ?? "default";
      if (behaviour === "default" || behaviour === "selectWord") return;
      event.preventDefault();
      if (behaviour === "nothing") return;
      if (behaviour === "copyPaste" && emulator.hasSelection()) {
        void copyToClipboard(emulator.getSelection()).catch(() => {});
        emulator.clearSelection();
        return;
      }
      void clipboardText().then((text) => text && emulator.paste(text));
    });
  }

  private makeEntry(attached: AttachedTerminal, made: MadeEmulator, element: HTMLElement, opened: boolean): Entry {
    return {
      id: attached.info.id,
      attachment: attached.attachment,
      name: attached.info.name,
      emulator: made.emulator,
      fit: made.fit,
      element,
      opened,
      backlog: "",
      exitCode: null,
    };
  }

  private newElement(): HTMLElement {
    const element = document.createElement("div");
    element.className = "h-full w-full";
    return element;
  }

  /** Finds the engine's terminals again, once per page load; later calls wait for the first. */
  reattach(): Promise<void> {
    this.reattaching ??= (async () => {
      const listed = await commands.terminalList().catch(() => []);
      for (const info of listed) {
        const failed = info.exitCode !== null && info.exitCode !== 0;
        if (!info.running && !failed) {
          commands.terminalClose(info.id).catch(() => {});
          continue;
        }
        const queue = new FrameQueue();
        let attached: AttachedTerminal;
        try {
          attached = await commands.terminalAttach(info.id, queue.receive);
        } catch {
          continue;
        }
        const entry = this.makeEntry(attached, this.make(this.options()), this.newElement(), false);
        entry.backlog = attached.screen;
        if (!attached.info.running && attached.info.exitCode !== null && attached.info.exitCode !== 0) {
          entry.exitCode = attached.info.exitCode;
          entry.backlog += exitLine(entry.name, entry.exitCode);
        }
        this.wire(entry);
        this.entries.push(entry);
        queue.bind((frame) => this.frame(entry, frame));
        this.changed();
      }
    })();
    return this.reattaching;
  }

  /**
   * Starts a shell in a new terminal. While a start runs, a forced request waits for it (the latest one
   * wins) and an unforced one is dropped.
   */
  async start(request: StartRequest): Promise<void> {
    const area = this.area;
    if (!area) return;
    if (this.starting) {
      if (request.forced) this.waiting = request;
      return;
    }
    this.starting = true;
    try {
      await this.startNow(area, request);
    } finally {
      this.starting = false;
      const next = this.waiting;
      this.waiting = null;
      if (next) void this.start(next);
    }
  }

  private async startNow(area: HTMLElement, request: StartRequest): Promise<void> {
    this.setError(null);
    let shell = request.shell ?? null;
    if (shell === null) {
      const stored = storedShell();
      if (stored !== null) {
        const shells = await commands.terminalShells().catch(() => []);
        if (shells.some((entry) => entry.path === stored)) shell = stored;
      }
    }
    const options = this.options();
    if (typeof document !== "undefined" && document.fonts && options.fontFamily) {
      await document.fonts.load(`${options.fontSize ?? 13}px ${options.fontFamily}`).catch(() => {});
    }
    const made = this.make(options);
    const element = this.newElement();
    const previous = [...area.childNodes];
    area.replaceChildren(element);
    made.emulator.open(element);
    made.fit.fit();
    const queue = new FrameQueue();
    let attached: AttachedTerminal;
    try {
      attached = await commands.terminalSpawn(request.cwd, shell, made.emulator.cols, made.emulator.rows, queue.receive);
    } catch (failure) {
      made.emulator.dispose();
      area.replaceChildren(...previous);
      this.setError(errorText(failure));
      return;
    }
    const entry = this.makeEntry(attached, made, element, true);
    this.wire(entry);
    this.entries.push(entry);
    this.currentId = entry.id;
    queue.bind((frame) => this.frame(entry, frame));
    this.changed();
    if (this.entries.includes(entry)) made.emulator.focus();
  }

  /** Puts the current terminal into the area; its first showing opens it and writes what it held back. */
  show(): void {
    const area = this.area;
    const entry = this.current();
    if (!area || !entry) return;
    if (entry.element.parentElement !== area || area.childNodes.length !== 1) area.replaceChildren(entry.element);
    if (!entry.opened) {
      entry.opened = true;
      entry.emulator.open(entry.element);
      entry.fit.fit();
      if (entry.backlog) entry.emulator.write(entry.backlog);
      entry.backlog = "";
      commands.terminalResize(entry.id, entry.attachment, entry.emulator.cols, entry.emulator.rows).catch(() => {});
    } else {
      entry.emulator.refresh(0, entry.emulator.rows - 1);
    }
  }

  /**
   * Whether the workspace's new-terminal counter rose since the list last looked: the counter outlives
   * the panel, and the list outlives both, so each request is taken exactly once.
   */
  takeNewRequest(counter: number): boolean {
    if (counter <= this.seenNewRequest) return false;
    this.seenNewRequest = counter;
    return true;
  }

  /** The same for the focus-terminal counter. */
  takeFocusRequest(counter: number): boolean {
    if (counter <= this.seenFocusRequest) return false;
    this.seenFocusRequest = counter;
    return true;
  }

  /** Fits the shown terminal to its area again. */
  fit(): void {
    const entry = this.current();
    if (entry?.opened) entry.fit.fit();
  }

  focus(): void {
    const entry = this.current();
    if (entry?.opened) entry.emulator.focus();
  }

  select(id: number): void {
    if (!this.entries.some((entry) => entry.id === id)) return;
    this.currentId = id;
    this.changed();
  }

  /** Kills a terminal, or closes one whose shell ended: its emulator goes and the engine lets the shell go. */
  close(id: number): void {
    const entry = this.entries.find((held) => held.id === id);
    if (!entry) return;
    clearTimeout(entry.resizeTimer);
    entry.emulator.dispose();
    entry.element.remove();
    this.entries = this.entries.filter((held) => held !== entry);
    this.changed();
    commands.terminalClose(id).catch(() => {});
  }

  /** Resolves once the shown terminal has taken in everything written to it so far. */
  whenWritten(): Promise<void> {
    const entry = this.current();
    if (!entry?.opened) return Promise.resolve();
    return new Promise((resolve) => entry.emulator.write("", resolve));
  }

  /** The text a terminal held back for its first showing (for tests and the window's checks). */
  backlogOf(id: number): string | null {
    return this.entries.find((entry) => entry.id === id)?.backlog ?? null;
  }
}
