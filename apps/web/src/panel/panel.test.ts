import { afterEach, describe, expect, it, vi } from "vitest";
import type { LogChunk } from "../ipc/types";
import { defaultSettings } from "../shared/settings";
import { registerShortcuts } from "../shortcuts/service";
import { routeKey, routeKeyEvent } from "./keys";
import { followLog, lineParts, logChannels, LogView, MAX_LOG_LINES } from "./logs";
import { shownAt } from "./ScreenTab";
import { darkAnsi, emulatorOptions, lightAnsi, terminalTheme, watchTheme } from "./theme";

describe("log channels", () => {
  it("names the logs and orders them Main, Window, the agents, then the rest by name", () => {
    const files = ["zeta.log", "agent-codex.log", "imports.log", "agent-claude.log", "window.log", "agent-robot.log", "main.log", "alpha.log"];
    expect(logChannels(files).map((channel) => [channel.id, channel.name, channel.key])).toEqual([
      ["main.log", "Main", "app"],
      ["window.log", "Window", "window"],
      ["agent-robot.log", "agent-robot.log", "agents"],
      ["agent-claude.log", "Claude Code", "agents"],
      ["agent-codex.log", "Codex", "agents"],
      ["alpha.log", "alpha.log", "agents"],
      ["imports.log", "Imports", "imports"],
      ["zeta.log", "zeta.log", "agents"],
    ]);
  });
});

describe("log line colouring", () => {
  const cases: [string, string | null, string?][] = [
    ["2026-12-17 10:41:02.123 [info] started", "text-accent-text", " started"],
    ["2026-12-17 10:41:02.123 [INFO] upper case", "text-accent-text"],
    ["2026-12-17 10:41:02.123 [trace] x", "text-fg-subtle"],
    ["2026-12-17 10:41:02.123 [debug] x", "text-fg-subtle"],
    ["2026-12-17 10:41:02.123 [warn] x", "text-warning"],
    ["2026-12-17 10:41:02.123 [warning] x", "text-warning"],
    ["2026-12-17 10:41:02.123 [error] x", "text-danger"],
    ["2026-12-17 10:41:02.123 [notice] x", ""],
    // Not the stamp the logs write: shown plain.
    ["2026-12-17 10:41:02 [info] no milliseconds", null],
    ["2026-12-17T10:41:02.123 [info] a T between", null],
    ["2026-12-17 10:41:02.123 info without brackets", null],
    ["[info] 2026-12-17 10:41:02.123 stamp later", null],
  ];
  it.each(cases)("%s", (line, colour, rest) => {
    const parts = lineParts(line);
    if (colour === null) expect(parts).toBeNull();
    else {
      expect(parts?.levelClass).toBe(colour);
      expect(parts?.time).toBe("2026-12-17 10:41:02.123");
      if (rest !== undefined) expect(parts?.rest).toBe(rest);
    }
  });

  it("draws the stamp subtle, the bracketed level coloured and the rest plain", () => {
    const { element, settle } = scrolled();
    new LogView(element).append("2026-12-17 10:41:02.123 [error] disk <b>full</b>\nplain line\n");
    settle();
    const [first, second] = shownLines(element);
    expect(first.innerHTML).toBe('<span class="text-fg-subtle">2026-12-17 10:41:02.123</span> <span class="text-danger">[error]</span> disk &lt;b&gt;full&lt;/b&gt;');
    expect(second.textContent).toBe("plain line");
    expect(second.children.length).toBe(0);
  });
});

/** A log element of 10 rows of 18 px whose blocks are as high as their lines, and the frames its view asks for. */
function scrolled() {
  const frames: FrameRequestCallback[] = [];
  vi.spyOn(window, "requestAnimationFrame").mockImplementation((callback) => frames.push(callback));
  const element = document.createElement("div");
  element.style.lineHeight = "18px";
  let top = 0;
  const height = () =>
    Math.max(
      180,
      [...element.children].reduce((sum, block) => {
        const style = (block as HTMLElement).style;
        return sum + Number(/^calc\((\d+) \* 1\.5em\)$/.exec(style.height || style.containIntrinsicBlockSize)?.[1] ?? 0) * 18;
      }, 0),
    );
  Object.defineProperties(element, {
    clientHeight: { get: () => 180 },
    scrollHeight: { get: height },
    scrollTop: { get: () => top, set: (value: number) => (top = Math.max(0, Math.min(value, height() - 180))) },
  });
  const settle = () => {
    while (frames.length) frames.shift()!(0);
  };
  return { element, frames, settle };
}

/** The log view's line elements, inside its blocks. */
function shownLines(element: HTMLElement): HTMLElement[] {
  return [...element.querySelectorAll<HTMLElement>(":scope > div > div")];
}

describe("the log view", () => {
  const lines = (from: number, count: number) => Array.from({ length: count }, (_, index) => `line ${from + index}`).join("\n");
  const texts = (element: HTMLElement) => shownLines(element).map((line) => line.textContent);

  // The cap at its real size is held in Chromium (the Output tab's e2e and perf runs); this DOM is too slow for it.
  it("keeps the newest lines up to its cap, skipping empty ones", () => {
    expect(MAX_LOG_LINES).toBe(20_000);
    const { element, settle } = scrolled();
    const view = new LogView(element, 100);
    view.append("\n\nfirst\r\n\n");
    expect(view.lineCount).toBe(1);
    view.append(lines(0, 75));
    view.append(lines(75, 75));
    expect(view.lineCount).toBe(100);
    settle();
    expect(texts(element)).toEqual(Array.from({ length: 100 }, (_, index) => `line ${50 + index}`));
    // One read larger than the cap keeps only its own end.
    view.append(lines(1_000, 125));
    expect(view.lineCount).toBe(100);
    settle();
    expect(texts(element)).toEqual(Array.from({ length: 100 }, (_, index) => `line ${1025 + index}`));
  });

  it("holds a large read in blocks of 100 of their lines' height, builds the ones in view in the next frame and the rest one a frame, nearest first", () => {
    const { element, frames, settle } = scrolled();
    const view = new LogView(element, 1_000);
    view.append(lines(0, 1_200));
    // Following: the view went to the bottom. Nothing is built before the frame.
    expect(view.lineCount).toBe(1_000);
    const blocks = [...element.children] as HTMLElement[];
    expect(blocks.length).toBe(10);
    expect(blocks.every((block) => block.style.height === "calc(100 * 1.5em)" && block.childElementCount === 0)).toBe(true);
    expect(element.scrollTop).toBe(1_000 * 18 - 180);

    frames.shift()!(0);
    // The last block is in view; beside it, one more a frame, nearest the view first.
    expect(blocks.map((block) => block.childElementCount)).toEqual([0, 0, 0, 0, 0, 0, 0, 0, 100, 100]);
    frames.shift()!(0);
    expect(blocks.map((block) => block.childElementCount)).toEqual([0, 0, 0, 0, 0, 0, 0, 100, 100, 100]);
    expect(blocks[9].style.contentVisibility).toBe("auto");
    expect(blocks[9].style.containIntrinsicBlockSize).toBe("calc(100 * 1.5em)");
    expect(blocks[9].style.height).toBe("");

    // Scrolled to the top, the first block is built next, and the one below it.
    element.scrollTop = 0;
    frames.shift()!(1_000);
    expect(blocks.map((block) => block.childElementCount)).toEqual([100, 100, 0, 0, 0, 0, 0, 100, 100, 100]);
    // A frame that came late builds only what is in view.
    element.scrollTop = 5 * 1_800 + 100;
    frames.shift()!(1_100);
    expect(blocks.map((block) => block.childElementCount)).toEqual([100, 100, 0, 0, 0, 100, 0, 100, 100, 100]);
    settle();
    expect(texts(element)).toEqual(Array.from({ length: 1_000 }, (_, index) => `line ${200 + index}`));

    // New lines fill the last block first; the oldest lines go, from the first block.
    view.append(lines(1_200, 130));
    expect(view.lineCount).toBe(1_000);
    settle();
    const shown = texts(element);
    expect(shown[0]).toBe("line 330");
    expect(shown.at(-1)).toBe("line 1329");
    expect(shown.length).toBe(1_000);
    expect([...element.children].map((block) => block.childElementCount)).toEqual([70, 100, 100, 100, 100, 100, 100, 100, 100, 100, 30]);
    // Only full blocks are skipped off screen: the first and the last change as lines come and go.
    const styles = [...element.children].map((block) => (block as HTMLElement).style.contentVisibility);
    expect(styles).toEqual(["", "auto", "auto", "auto", "auto", "auto", "auto", "auto", "auto", "auto", ""]);

    // Clearing drops the blocks and what still waits to be built.
    view.append(lines(2_000, 500));
    view.clear();
    settle();
    expect(element.childElementCount).toBe(0);
    expect(view.lineCount).toBe(0);
  });
});

describe("following a log", () => {
  afterEach(() => vi.useRealTimers());

  it("starts at 0, hands back each chunk's file and offset every 500 ms after the answer, and clears on a reset", async () => {
    vi.useFakeTimers();
    const chunks: LogChunk[] = [
      { text: "one\ntwo\n", offset: 8, reset: false, file: "inode-1" },
      { text: "", offset: 8, reset: false, file: "inode-1" },
      { text: "fresh\n", offset: 6, reset: true, file: "inode-2" },
    ];
    const reads: [string, number, string | null][] = [];
    const source = {
      readLog: async (channel: string, offset: number, file: string | null) => {
        reads.push([channel, offset, file]);
        const chunk = chunks.shift();
        if (!chunk) throw new Error("gone");
        return chunk;
      },
    };
    const shown: string[] = [];
    const view = { clear: () => shown.splice(0), append: (text: string) => shown.push(...text.split("\n").filter(Boolean)) };
    const stop = followLog("main.log", view, source);
    await vi.advanceTimersByTimeAsync(0);
    expect(shown).toEqual(["one", "two"]);
    await vi.advanceTimersByTimeAsync(499);
    expect(reads.length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(500);
    expect(shown).toEqual(["fresh"]);
    // A failed read is tried again at the next turn.
    await vi.advanceTimersByTimeAsync(500);
    await vi.advanceTimersByTimeAsync(500);
    expect(reads).toEqual([
      ["main.log", 0, null],
      ["main.log", 8, "inode-1"],
      ["main.log", 8, "inode-1"],
      ["main.log", 6, "inode-2"],
      ["main.log", 6, "inode-2"],
    ]);
    stop();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(reads.length).toBe(5);
  });
});

describe("terminal colours and options", () => {
  afterEach(() => {
    document.documentElement.removeAttribute("data-theme");
    document.documentElement.removeAttribute("style");
  });

  it("takes the ANSI table of the page's theme and the stylesheet's editor colours", () => {
    const root = document.documentElement;
    root.style.setProperty("--bg-editor", "#101010");
    root.style.setProperty("--text", "#eeeeee");
    root.style.setProperty("--bg-selected", "#223344");
    for (const [theme, table] of [["dark", darkAnsi], ["light", lightAnsi], [null, darkAnsi]] as const) {
      if (theme) root.setAttribute("data-theme", theme);
      else root.removeAttribute("data-theme");
      expect(terminalTheme()).toEqual({
        background: "#101010",
        cursorAccent: "#101010",
        foreground: "#eeeeee",
        cursor: "#eeeeee",
        selectionBackground: "#223344",
        ...table,
      });
    }
    expect([lightAnsi.yellow, lightAnsi.white, lightAnsi.brightWhite]).toEqual(["#949800", "#555555", "#a5a5a5"]);
  });

  it("tells its watcher when data-theme changes", async () => {
    const heard = vi.fn();
    const stop = watchTheme(heard);
    document.documentElement.setAttribute("data-theme", "light");
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(heard).toHaveBeenCalledTimes(1);
    stop();
  });

  it("maps the settings onto the emulator's options", () => {
    document.documentElement.style.setProperty("--font-mono", "Mono Test");
    const base = defaultSettings.terminal;
    const options = emulatorOptions({ ...base, fontFamily: " ", cursorStyle: "line", smoothScrolling: true, rightClickBehavior: "selectWord" });
    expect(options).toMatchObject({ fontFamily: "Mono Test", cursorStyle: "bar", smoothScrollDuration: 125, rightClickSelectsWord: true, scrollback: base.scrollback });
    const other = emulatorOptions({ ...base, fontFamily: "Fira Code", cursorStyle: "underline", smoothScrolling: false, rightClickBehavior: "copyPaste" });
    expect(other).toMatchObject({ fontFamily: "Fira Code", cursorStyle: "underline", smoothScrollDuration: 0, rightClickSelectsWord: false });
  });
});

describe("keys kept from the terminal", () => {
  const press = (key: string, mods: Partial<Record<"ctrlKey" | "shiftKey" | "metaKey" | "altKey", boolean>> = {}, type = "keydown") => ({
    type,
    key,
    ctrlKey: false,
    shiftKey: false,
    metaKey: false,
    altKey: false,
    ...mods,
  });

  it("keeps the six commands for the window and lets any other command's key reach the shell", () => {
    for (const command of ["terminal.toggle", "terminal.new", "panel.toggle", "output.toggle", "palette.toggle", "settings.open"]) {
      expect(routeKey(press("x", { ctrlKey: true }), command, false, false)).toBe("window");
    }
    expect(routeKey(press("b", { ctrlKey: true }), "sidebar.toggle", false, false)).toBe("terminal");
    expect(routeKey(press("c", { ctrlKey: true }), null, true, false)).toBe("terminal");
    // Only key-downs are kept back.
    expect(routeKey(press("`", { ctrlKey: true }, "keyup"), "terminal.toggle", false, false)).toBe("terminal");
  });

  const chords: [string, ReturnType<typeof press>, boolean, boolean, string][] = [
    ["Ctrl+Shift+C with a selection copies", press("C", { ctrlKey: true, shiftKey: true }), true, false, "copy"],
    ["Ctrl+Shift+C without a selection goes to the shell", press("C", { ctrlKey: true, shiftKey: true }), false, false, "terminal"],
    ["Ctrl+Shift+V is the page's paste", press("V", { ctrlKey: true, shiftKey: true }), false, false, "window"],
    ["Cmd+C copies on macOS", press("c", { metaKey: true }), true, true, "copy"],
    ["Cmd+Shift+C is no copy chord on macOS", press("C", { metaKey: true, shiftKey: true }), true, true, "terminal"],
    ["Ctrl+Shift+C is no copy chord on macOS", press("C", { ctrlKey: true, shiftKey: true }), true, true, "terminal"],
  ];
  it.each(chords)("%s", (_name, event, selection, apple, route) => {
    expect(routeKey(event, null, selection, apple)).toBe(route);
  });

  it("asks the shortcut registry what a real key press would run", () => {
    const release = registerShortcuts({ "terminal.toggle": () => {}, "sidebar.toggle": () => {} });
    const area = document.createElement("div");
    area.setAttribute("data-shortcut-context", "terminalFocus");
    const input = document.createElement("textarea");
    area.append(input);
    document.body.append(area);
    const event = (init: KeyboardEventInit) => {
      const made = new KeyboardEvent("keydown", { bubbles: true, ...init });
      Object.defineProperty(made, "target", { value: input });
      return made;
    };
    expect(routeKeyEvent(event({ key: "`", ctrlKey: true }), false)).toBe("window");
    expect(routeKeyEvent(event({ key: "l", ctrlKey: true }), false)).toBe("terminal");
    release();
    expect(routeKeyEvent(event({ key: "`", ctrlKey: true }), false)).toBe("terminal");
    area.remove();
  });
});

describe("the screen's shown size", () => {
  it.each([
    [1280, 1280, null],
    [640, 1280, 50],
    [1279.6, 1280, null],
    [853, 1280, 67],
    [0, 1280, null],
  ])("shown %d wide of %d is %s", (displayed, screen, percent) => {
    expect(shownAt(displayed, screen)).toBe(percent);
  });
});
