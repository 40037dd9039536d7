import { beforeEach, describe, expect, it } from "vitest";
import { channelId } from "../../e2e/fake/wire";
import type { TerminalFrame, TerminalInfo } from "../ipc/types";
import { fakeShell } from "../test/fakeShell";
import { exitLine, SHELL_KEY, TerminalList, type Emulator, type MadeEmulator } from "./terminals";

// The page-wide terminal list over the real command layer and channels (the fake native side answers),
// with emulators that record what they are given.

const shell = fakeShell();

class RecordingEmulator {
  cols = 80;
  rows = 24;
  options = {};
  written: string[] = [];
  opened: HTMLElement | null = null;
  disposed = false;
  open(parent: HTMLElement) {
    this.opened = parent;
  }
  write(data: string) {
    this.written.push(data);
  }
  refresh() {}
  focus() {}
  dispose() {
    this.disposed = true;
  }
  hasSelection() {
    return false;
  }
  getSelection() {
    return "";
  }
  clearSelection() {}
  paste() {}
  onData = () => ({ dispose() {} });
  onBinary = () => ({ dispose() {} });
  onResize = () => ({ dispose() {} });
  onSelectionChange = () => ({ dispose() {} });
  attachCustomKeyEventHandler() {}
}

let made: RecordingEmulator[] = [];
const make = (): MadeEmulator => {
  const emulator = new RecordingEmulator();
  made.push(emulator);
  return { emulator: emulator as unknown as Emulator, fit: { fit() {} } };
};

const info = (id: number, fields: Partial<TerminalInfo> = {}): TerminalInfo => ({ id, name: "bash", cwd: "/p", running: true, exitCode: null, ...fields });

/** Sends frames on the channel the page handed to the last call of a command, numbered from `first`. */
function sendFrames(cmd: string, frames: TerminalFrame[], first = 0) {
  const id = channelId(shell.callsOf(cmd).at(-1)?.onFrame)!;
  frames.forEach((frame, index) => shell.send(id, first + index, frame));
}

let area: HTMLElement;
beforeEach(() => {
  shell.reset();
  made = [];
  localStorage.clear();
  area = document.createElement("div");
  document.body.replaceChildren(area);
});

async function spawned(list: TerminalList, frames: TerminalFrame[] = []) {
  let nextId = 1 + shell.callsOf("terminal_spawn").length;
  shell.handle(({ cmd }) => {
    if (cmd === "terminal_spawn") {
      // The shell's first output comes before the answer that names it.
      sendFrames("terminal_spawn", frames);
      const id = nextId++;
      return { attachment: 100 + id, info: info(id), screen: "" };
    }
    if (cmd === "terminal_shells") return [];
    return null;
  });
  list.setArea(area);
  await list.start({ forced: true, cwd: "/p" });
}

describe("frames of a spawned terminal", () => {
  it("writes output that came before the answer, in order, and sizes the shell by the emulator", async () => {
    const list = new TerminalList(make);
    await spawned(list, [
      { type: "output", data: "$ " },
      { type: "output", data: "echo hi\r\nhi\r\n" },
    ]);
    expect(made[0].written).toEqual(["$ ", "echo hi\r\nhi\r\n"]);
    expect(shell.callsOf("terminal_spawn")[0]).toMatchObject({ cwd: "/p", shell: null, cols: 80, rows: 24 });
    expect(list.getSnapshot()).toMatchObject({ terminals: [{ id: 1, name: "bash", label: "bash", exitCode: null }], currentId: 1, error: null });
  });

  it("keeps a terminal whose shell exits with 3, with the grey line written once, and drops it on exit 0", async () => {
    const list = new TerminalList(make);
    await spawned(list);
    await spawned(list);
    sendFrames("terminal_spawn", [{ type: "exit", code: 3 }]);
    expect(made[1].written).toEqual([exitLine("bash", 3)]);
    expect(exitLine("bash", 3)).toBe('\r\n\x1b[90mThe terminal process "bash" terminated with exit code: 3.\x1b[0m\r\n');
    expect(list.getSnapshot().terminals.map((terminal) => [terminal.label, terminal.exitCode])).toEqual([
      ["bash", null],
      ["bash 2", 3],
    ]);
    // A second exit frame closes it.
    sendFrames("terminal_spawn", [{ type: "exit", code: 3 }], 1);
    expect(made[1].disposed).toBe(true);
    expect(shell.callsOf("terminal_close")).toEqual([{ id: 2 }]);

    const firstChannel = channelId(shell.callsOf("terminal_spawn")[0].onFrame)!;
    shell.send(firstChannel, 0, { type: "exit", code: 0 });
    expect(list.getSnapshot().terminals).toEqual([]);
    expect(shell.callsOf("terminal_close")).toEqual([{ id: 2 }, { id: 1 }]);
    // Frames for a closed terminal go nowhere.
    shell.send(firstChannel, 1, { type: "output", data: "late" });
    expect(made[0].written).toEqual([]);
  });

  it("closes at once a shell that ended with 0 before its answer came", async () => {
    const list = new TerminalList(make);
    await spawned(list, [{ type: "output", data: "bye" }, { type: "exit", code: 0 }]);
    expect(list.getSnapshot().terminals).toEqual([]);
    expect(made[0].disposed).toBe(true);
  });

  it("puts the area back and shows the engine's sentence when the spawn fails", async () => {
    const list = new TerminalList(make);
    const before = document.createElement("p");
    area.append(before);
    shell.handle(({ cmd }) => {
      if (cmd === "terminal_spawn") throw "No such shell: /bin/nope";
      return [];
    });
    list.setArea(area);
    await list.start({ forced: true, shell: "/bin/nope", cwd: null });
    expect([...area.childNodes]).toEqual([before]);
    expect(made[0].disposed).toBe(true);
    expect(list.getSnapshot().error).toBe("No such shell: /bin/nope");
  });

  it("takes the stored shell only while the engine still lists it", async () => {
    const list = new TerminalList(make);
    localStorage.setItem(SHELL_KEY, "/usr/bin/zsh");
    let shells = [{ path: "/usr/bin/zsh", name: "zsh" }];
    shell.handle(({ cmd }) => {
      if (cmd === "terminal_shells") return shells;
      if (cmd === "terminal_spawn") return { attachment: 1, info: info(shell.callsOf(cmd).length), screen: "" };
      return null;
    });
    list.setArea(area);
    await list.start({ forced: true, cwd: null });
    shells = [];
    await list.start({ forced: true, cwd: null });
    expect(shell.callsOf("terminal_spawn").map((args) => args.shell)).toEqual(["/usr/bin/zsh", null]);
  });

  it("runs the latest forced request after a running start and drops unforced ones", async () => {
    const list = new TerminalList(make);
    let release: () => void = () => {};
    shell.handle(({ cmd, args }) => {
      if (cmd !== "terminal_spawn") return [];
      const id = shell.callsOf(cmd).length;
      return new Promise((resolve) => {
        release = () => resolve({ attachment: id, info: info(id, { name: String(args.shell) }), screen: "" });
      });
    });
    list.setArea(area);
    const first = list.start({ forced: true, shell: "/bin/a", cwd: null });
    await new Promise((resolve) => setTimeout(resolve, 0));
    void list.start({ forced: false, shell: "/bin/b", cwd: null });
    void list.start({ forced: true, shell: "/bin/c", cwd: null });
    void list.start({ forced: true, shell: "/bin/d", cwd: null });
    release();
    await first;
    await new Promise((resolve) => setTimeout(resolve, 0));
    release();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(shell.callsOf("terminal_spawn").map((args) => args.shell)).toEqual(["/bin/a", "/bin/d"]);
  });
});

describe("re-attaching after a reload", () => {
  it("keeps running and failed shells, closes finished ones, and writes the screen before later frames", async () => {
    const list = new TerminalList(make);
    shell.handle(({ cmd, args }) => {
      if (cmd === "terminal_list") return [info(1), info(2, { running: false, exitCode: 0 }), info(3, { running: false, exitCode: 2, name: "zsh" }), info(4)];
      if (cmd === "terminal_attach") {
        if (args.id === 4) throw "Terminal not found";
        const found = args.id === 1 ? info(1) : info(3, { running: false, exitCode: 2, name: "zsh" });
        return { attachment: 50 + Number(args.id), info: found, screen: `screen of ${args.id}\r\n` };
      }
      return null;
    });
    await list.reattach();
    await list.reattach(); // once per page load
    expect(shell.callsOf("terminal_list").length).toBe(1);
    expect(shell.callsOf("terminal_close")).toEqual([{ id: 2 }]);
    expect(list.getSnapshot().terminals.map((terminal) => [terminal.id, terminal.label, terminal.exitCode])).toEqual([
      [1, "bash", null],
      [3, "zsh 2", 2],
    ]);
    expect(list.backlogOf(3)).toBe(`screen of 3\r\n${exitLine("zsh", 2)}`);

    // Frames before the first showing join the backlog after the screen; nothing is written yet.
    sendFrames("terminal_attach", [], 0);
    const first = channelId(shell.callsOf("terminal_attach")[0].onFrame)!;
    shell.send(first, 0, { type: "output", data: "more\r\n" });
    expect(list.backlogOf(1)).toBe("screen of 1\r\nmore\r\n");
    expect(made[0].written).toEqual([]);

    list.setArea(area);
    list.select(1);
    list.show();
    expect(made[0].opened).not.toBeNull();
    expect(made[0].written).toEqual(["screen of 1\r\nmore\r\n"]);
    expect(shell.callsOf("terminal_resize")).toEqual([{ id: 1, attachment: 51, cols: 80, rows: 24 }]);
    shell.send(first, 1, { type: "output", data: "live" });
    expect(made[0].written.at(-1)).toBe("live");
    expect(area.firstChild).toBe(made[0].opened);
  });

  it("counts a failed list as no terminals", async () => {
    const list = new TerminalList(make);
    shell.handle(() => {
      throw "The engine is not ready";
    });
    await list.reattach();
    expect(list.getSnapshot().terminals).toEqual([]);
  });
});

describe("requests from the workspace", () => {
  it("takes each raised counter once", () => {
    const list = new TerminalList(make);
    expect([list.takeNewRequest(0), list.takeNewRequest(1), list.takeNewRequest(1), list.takeNewRequest(2)]).toEqual([false, true, false, true]);
    expect([list.takeFocusRequest(1), list.takeFocusRequest(1)]).toEqual([true, false]);
  });
});
