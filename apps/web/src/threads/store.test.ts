import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { sendThreadStartReads } from "../ipc";
import type { Folder, Thread } from "../ipc/types";
import { fakeShell } from "../test/fakeShell";
import { message, settle, thread, toolCall } from "../test/records";
import { isCut, mergeFull, mergeList, ThreadStore, type NewThreadOptions } from "./store";

const shell = fakeShell();
const options: NewThreadOptions = { agent: "claude", model: null, accessMode: "supervised", effort: null, compactWindow: null };

/** Answers the fake shell from a table of command → answer (a function of the arguments, or a value). */
function answer(table: Record<string, unknown>) {
  shell.handle(({ cmd, args }) => {
    if (!(cmd in table)) return null;
    const entry = table[cmd];
    return typeof entry === "function" ? entry(args) : entry;
  });
}

/** A promise the test resolves itself, for answers that arrive late. */
function later<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

beforeEach(() => shell.reset());
afterEach(() => vi.useRealTimers());

describe("merges", () => {
  it("keeps full threads full across a list, and events that came in during a fetch", () => {
    const full = { ...thread("a", { messages: [message("m1"), message("m2")] }), partial: false };
    const merged = mergeList([full, { ...thread("b"), partial: true }], [thread("b"), thread("a", { title: "Renamed", messages: [message("m1")] })]);
    expect(merged.map((held) => [held.id, held.partial, held.messages.length])).toEqual([
      ["b", true, 0],
      ["a", false, 2],
    ]);
    expect(merged[1].title).toBe("Renamed");

    // Held while the fetch ran: m2 streamed in, and the title changed by an event.
    const before = { ...thread("t", { title: "Old", messages: [message("m1", { text: "list copy" })] }), partial: true };
    const held = { ...before, title: "New from event", messages: [message("m1", { text: "held" }), message("m3")] };
    const fetched = thread("t", { title: "Old", goal: null, messages: [message("m0"), message("m1", { text: "fetched" })] });
    const result = mergeFull(held, fetched, before);
    expect(result.messages.map((held) => [held.id, held.text])).toEqual([
      ["m0", ""],
      ["m1", "held"],
      ["m3", ""],
    ]);
    expect(result.title).toBe("New from event");
    expect(result.partial).toBe(false);
  });
});

describe("start", () => {
  it("removes no queued message, opens the last thread in full and marks when the list is set", async () => {
    const queued = thread("a", { messages: [message("q", { queued: true, role: "user" })] });
    answer({
      list_threads: [queued, thread("b")],
      list_folders: [{ id: "f", projectId: "p", name: "Later" }],
      get_last_thread: "a",
      get_thread: ({ id }: { id: string }) => thread(id, { messages: [message("q", { queued: true }), message("r")] }),
    });
    const store = new ThreadStore(null);
    await store.start();
    expect(shell.callsOf("remove_queued")).toEqual([]);
    expect(store.snapshot.selectedId).toBe("a");
    expect(store.selected?.messages.map((held) => held.id)).toEqual(["q", "r"]);
    expect(store.snapshot.folders).toHaveLength(1);
    expect(shell.callsOf("set_last_thread")).toEqual([{ id: "a" }]);
  });

  it("sets the list and the open thread at once when the thread came first, else the list first", async () => {
    for (const threadFirst of [true, false]) {
      const list = later<Thread[]>();
      const opened = later<Thread>();
      answer({ list_threads: () => list.promise, list_folders: [], get_last_thread: "b", get_thread: () => opened.promise });
      const store = new ThreadStore(null);
      const seen: [number, string | null, boolean | undefined][] = [];
      store.subscribe(() => {
        const { threads, selectedId } = store.snapshot;
        seen.push([threads.length, selectedId, threads.find((held) => held.id === "b")?.partial]);
      });
      const started = store.start();
      const full = thread("b", { messages: [message("m1"), message("m2")] });
      const listed = [thread("a"), thread("b", { messages: [message("m2")] })];
      if (threadFirst) {
        opened.resolve(full);
        await settle();
        list.resolve(listed);
      } else {
        list.resolve(listed);
        await settle();
        opened.resolve(full);
      }
      await started;
      expect(seen).toEqual(threadFirst ? [[2, "b", false]] : [[2, null, true], [2, null, false], [2, "b", false]]);
      expect(store.selected?.messages.map((held) => held.id)).toEqual(["m1", "m2"]);
    }
  });

  it("falls back to the active project's first thread, and a failed list leaves nothing", async () => {
    answer({ list_threads: [thread("a"), thread("b", { projectId: "p" })], list_folders: [], get_last_thread: "gone", get_thread: ({ id }: { id: string }) => thread(id) });
    const store = new ThreadStore("p");
    await store.start();
    expect(store.snapshot.selectedId).toBe("b");

    shell.handle(({ cmd }) => {
      if (cmd === "list_threads") throw "The store is not open";
      return cmd === "list_folders" ? [] : null;
    });
    const empty = new ThreadStore("p");
    await empty.start();
    expect(empty.snapshot).toMatchObject({ threads: [], selectedId: null });
  });

  it("starts from the reads sent as the page started, once", async () => {
    answer({ list_threads: [thread("a")], list_folders: [], get_last_thread: "a", get_thread: ({ id }: { id: string }) => thread(id) });
    sendThreadStartReads();
    sendThreadStartReads();
    expect(shell.callsOf("list_threads")).toHaveLength(1);
    await vi.waitFor(() => expect(shell.callsOf("get_thread")).toEqual([{ id: "a" }]));
    // The engine's list changes before the store starts: the store takes the answer already sent.
    answer({ list_threads: [thread("a"), thread("new")], list_folders: [], get_last_thread: "a", get_thread: ({ id }: { id: string }) => thread(id) });
    const store = new ThreadStore(null);
    await store.start();
    expect(store.snapshot.threads.map((held) => held.id)).toEqual(["a"]);
    expect(store.snapshot.selectedId).toBe("a");
    expect(shell.callsOf("list_threads")).toHaveLength(1);
    expect(shell.callsOf("get_thread")).toHaveLength(1);
    // Taken once: a later start reads again.
    const next = new ThreadStore(null);
    await next.start();
    expect(next.snapshot.threads.map((held) => held.id)).toEqual(["a", "new"]);
  });
});

describe("select", () => {
  it("keeps the shown thread until the full one arrives, and a newer choice wins", async () => {
    const fetches: Record<string, ReturnType<typeof later<Thread>>> = { b: later(), c: later() };
    answer({ list_threads: [thread("a"), thread("b"), thread("c")], list_folders: [], get_last_thread: null, get_thread: ({ id }: { id: string }) => fetches[id].promise });
    const store = new ThreadStore(null);
    await store.start();
    store["state"] = { ...store.snapshot, selectedId: "a" };

    const toB = store.select("b");
    const toC = store.select("c");
    await settle();
    expect(store.snapshot).toMatchObject({ selectedId: "a", openingId: "c" });
    fetches.c.resolve(thread("c"));
    await toC;
    expect(store.snapshot).toMatchObject({ selectedId: "c", openingId: null });
    fetches.b.resolve(thread("b"));
    await toB;
    expect(store.snapshot.selectedId).toBe("c");
    expect(store.snapshot.threads.find((held) => held.id === "b")?.partial).toBe(false);
  });
});

describe("cut list copies", () => {
  it("opening a thread shows its settled last reply whole, also after events changed the cut copy", async () => {
    const cut = message("m2", { status: "complete", text: "", finishedAt: 2000 });
    const whole = message("m2", { status: "complete", text: "the reply", finishedAt: 2000, tools: [toolCall("c", { output: "x".repeat(4096) })] });
    const fetch = later<Thread>();
    answer({ list_threads: [thread("a"), thread("b", { messages: [cut] })], list_folders: [], get_last_thread: null, get_thread: () => fetch.promise });
    const store = new ThreadStore(null);
    await store.start();
    const held = () => store.snapshot.threads.find((thread) => thread.id === "b")!;
    expect(isCut(held().messages[0])).toBe(true);

    // One event before the thread is opened, one while its fetch runs: the copies they make are still cut.
    const touched = (path: string) => ({ threadId: "b", event: { type: "fileTouched" as const, messageId: "m2", path } });
    store.receive(touched("a.txt"));
    store.flush();
    const opening = store.select("b");
    store.receive(touched("b.txt"));
    store.flush();
    expect(isCut(held().messages[0])).toBe(true);
    fetch.resolve(thread("b", { messages: [message("m1", { status: "complete", role: "user", text: "ask" }), { ...whole, files: ["a.txt", "b.txt"] }] }));
    await opening;

    expect(held().partial).toBe(false);
    expect(held().messages.map((m) => [m.id, m.text, m.tools.length, m.files])).toEqual([
      ["m1", "ask", 0, []],
      ["m2", "the reply", 1, ["a.txt", "b.txt"]],
    ]);
    expect(isCut(held().messages[1])).toBe(false);
  });

  it("a streaming or waiting last message is not taken for a cut one", () => {
    const [streaming, waiting, done] = mergeList(
      [],
      [
        thread("s", { messages: [message("m")] }),
        thread("w", { messages: [message("m", { status: "complete", approvals: [{ id: "p", title: "Run?", detail: "", status: "pending" }] })] }),
        thread("d", { messages: [message("m", { status: "complete" })] }),
      ],
    );
    expect([streaming, waiting, done].map((thread) => isCut(thread.messages[0]))).toEqual([false, false, true]);
  });
});

describe("events", () => {
  const delta = (threadId: string, text: string) => ({ threadId, event: { type: "textDelta" as const, messageId: "m", text } });

  async function streaming() {
    answer({
      list_threads: [thread("open", { messages: [message("m")] }), thread("back", { messages: [message("m")] })],
      list_folders: [],
      get_last_thread: "open",
      get_thread: ({ id }: { id: string }) => thread(id, { messages: [message("m")] }),
    });
    const store = new ThreadStore(null);
    await store.start();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const text = (id: string) => store.snapshot.threads.find((held) => held.id === id)!.messages[0].text;
    return { store, text };
  }

  it("batches: the open thread within 100 ms, background deltas once a second", async () => {
    const { store, text } = await streaming();
    store.receive(delta("back", "b1"));
    vi.advanceTimersByTime(999);
    expect(text("back")).toBe("");
    vi.advanceTimersByTime(1);
    expect(text("back")).toBe("b1");

    store.receive(delta("back", "b2"));
    store.receive(delta("open", "o1"));
    vi.advanceTimersByTime(100);
    expect([text("open"), text("back")]).toEqual(["o1", "b1b2"]);
  });

  it("a title change shows at once, with the deltas waiting before it", async () => {
    const { store, text } = await streaming();
    store.receive(delta("back", "waiting"));
    store.receive({ threadId: "open", event: { type: "titleUpdated", title: "Fix CI" } });
    expect(store.selected?.title).toBe("Fix CI");
    expect(text("back")).toBe("waiting");
  });

  it("adds and drops whole threads, and an event for an unknown thread changes nothing", async () => {
    const { store } = await streaming();
    const before = store.snapshot.threads;
    store.receive(delta("nope", "x"));
    store.flush();
    expect(store.snapshot.threads).toBe(before);
    store.receive({ threadId: "new", event: { type: "threadCreated", thread: thread("new") } });
    store.receive({ threadId: "open", event: { type: "threadDeleted" } });
    store.flush();
    expect(store.snapshot.threads.map((held) => held.id)).toEqual(["new", "back"]);
    expect(store.snapshot.selectedId).toBeNull();
  });

  it("an event heard while a command is in flight survives the command's change", async () => {
    const { store } = await streaming();
    const rename = later<null>();
    answer({ rename_thread: () => rename.promise });
    const renaming = store.renameThread("open", "Renamed");
    store.receive(delta("open", "kept"));
    store.flush();
    rename.resolve(null);
    await renaming;
    expect(store.selected).toMatchObject({ title: "Renamed", messages: [{ text: "kept" }] });
  });
});

describe("operations", () => {
  async function started(threads: Thread[], folders: Folder[] = []) {
    let list = threads;
    let held = folders;
    answer({
      list_threads: () => list,
      list_folders: () => held,
      get_last_thread: null,
    });
    const store = new ThreadStore(null);
    await store.start();
    return {
      store,
      setList: (next: Thread[]) => (list = next),
      setFolders: (next: Folder[]) => (held = next),
    };
  }

  it("shows a new thread at once and keeps what it gathered while the engine created it", async () => {
    const { store } = await started([thread("a")]);
    const create = later<Thread>();
    shell.handle(({ cmd }) => (cmd === "create_thread" ? create.promise : null));
    const creating = store.createThread("p", { ...options, role: "reviewer" });
    const local = store.snapshot.threads[0];
    expect(local).toMatchObject({ title: "New task", projectId: "p", partial: false });
    expect(store.snapshot.selectedId).toBe(local.id);
    store.receive({ threadId: local.id, event: { type: "messageStarted", message: message("early") } });
    store.flush();
    create.resolve(thread(local.id, { projectId: "p", title: "New task" }));
    await expect(creating).resolves.toMatchObject({ id: local.id, role: "reviewer", messages: [{ id: "early" }] });
    expect(shell.callsOf("set_thread_role")).toEqual([{ id: local.id, role: "reviewer" }]);
    expect(shell.callsOf("create_thread")[0].request).toMatchObject({ id: local.id, projectId: "p", planMode: false });
  });

  it("removes the row and the selection when the only attempt fails", async () => {
    const { store } = await started([thread("a")]);
    shell.handle(({ cmd }) => {
      if (cmd === "create_thread") throw "Project not found";
      return null;
    });
    await expect(store.createThread("p", options)).rejects.toBe("Project not found");
    expect(store.snapshot).toMatchObject({ threads: [{ id: "a" }], selectedId: null });
  });

  it("refuses the agents' names as folder names, quoting the label as written", async () => {
    const { store } = await started([]);
    await expect(store.renameFolder("f", "codex")).rejects.toThrow(
      '"Codex" is reserved for sorting tasks by provider; undoing that sort would empty and remove this folder. Pick another name.',
    );
    await expect(store.renameFolder("f", "claude code")).rejects.toThrow('"Claude Code" is reserved');
    expect(shell.callsOf("rename_folder")).toEqual([]);
  });

  it("sends to the chat it is given, whatever is selected, and places the reply by time", async () => {
    const { store } = await started([thread("a", { messages: [message("u1", { createdAt: 50 })] }), thread("b")]);
    store["state"] = { ...store.snapshot, selectedId: "b" };
    answer({ send_message: () => message("u2", { role: "user", createdAt: 50 }) });
    await store.send("a", "hello", [], options, null, false);
    expect(shell.callsOf("send_message")).toEqual([{ threadId: "a", text: "hello", attachments: [], queue: false }]);
    expect(store.snapshot.threads[0].messages.map((held) => held.id)).toEqual(["u1", "u2"]);
  });

  it("sorting twice and undoing once puts each thread back in the folder it had before", async () => {
    const own: Folder = { id: "own", projectId: "p", name: "Mine" };
    let threads = [
      thread("c1", { projectId: "p", agent: "claude", folderId: "own" }),
      thread("x1", { projectId: "p", agent: "codex" }),
      thread("c2", { projectId: "p", agent: "claude" }),
    ];
    let folders: Folder[] = [own];
    let next = 0;
    shell.handle(({ cmd, args }) => {
      switch (cmd) {
        case "list_threads":
          return threads;
        case "list_folders":
          return folders;
        case "create_folder": {
          const folder = { id: `sf${next++}`, projectId: String(args.projectId), name: String(args.name) };
          folders = [...folders, folder];
          return folder;
        }
        case "reorder_threads": {
          const ids = args.ids as string[];
          threads = threads.map((held) => (ids.includes(held.id) ? { ...held, folderId: args.folderId as string | null } : held));
          return null;
        }
        case "remove_folder":
          folders = folders.filter((folder) => folder.id !== args.id);
          return null;
        default:
          return null;
      }
    });
    const store = new ThreadStore(null);
    await store.start();
    await store.sortByAgent("p");
    await store.sortByAgent("p");
    expect(store.snapshot.folders.map((folder) => folder.name)).toEqual(["Mine", "Claude Code", "Codex"]);
    await store.undoSortByAgent("p");
    expect(Object.fromEntries(store.snapshot.threads.map((held) => [held.id, held.folderId]))).toEqual({ c1: "own", x1: null, c2: null });
    expect(store.snapshot.folders).toEqual([own]);
  });
});

it("applies a message's event inside the held list, with a new thread record", async () => {
  answer({ list_threads: [thread("a", { messages: [message("m1"), message("m2")] })], list_folders: [], get_last_thread: "a", get_thread: () => thread("a", { messages: [message("m1"), message("m2")] }) });
  const store = new ThreadStore(null);
  await store.start();
  const before = store.selected!;
  const first = before.messages[0];
  store.receive({ threadId: "a", event: { type: "textDelta", messageId: "m2", text: "hi" } });
  store.flush();
  const after = store.selected!;
  expect(after).not.toBe(before);
  expect(after.messages).toBe(before.messages);
  expect(after.messages[0]).toBe(first);
  expect(after.messages[1].text).toBe("hi");
});
