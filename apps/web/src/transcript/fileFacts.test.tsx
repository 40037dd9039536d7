import { render, renderHook, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { FileChange, TurnFile } from "../ipc/types";
import { fakeShell } from "../test/fakeShell";
import { ChangedFilesCard } from "./ChangedFilesCard";
import { changedFilesCard } from "./changedFiles";
import { FileFactsCachesValue, newFileFactsCaches, QueryCache, useCachedQuery, useReplyFileFacts, type ReplyFileFacts } from "./fileFacts";

const shell = fakeShell();
beforeEach(() => shell.reset());

const change = (path: string, fields: Partial<FileChange> = {}): FileChange => ({ path, status: "modified", additions: 1, deletions: 1, staged: false, ...fields });

describe("the query caches", () => {
  it("keys answers by the change list's text, and a ninth list drops the oldest", () => {
    const cache = new QueryCache<number>();
    const lists = Array.from({ length: 9 }, (_, at) => [change(`f${at}`)]);
    lists.forEach((list, at) => cache.set(list, "k", at));
    expect(cache.size).toBe(8);
    expect(cache.get(lists[0], "k")).toBeUndefined();
    expect(cache.get(lists[1], "k")).toBe(1);
    // Another object with the same text is the same working-tree state.
    expect(cache.get([change("f8")], "k")).toBe(8);
    expect(cache.get(lists[8], "other")).toBeUndefined();
  });

  it("uses an answer of the current change list at once, without asking", () => {
    const cache = new QueryCache<string>();
    const changes = [change("a")];
    cache.set(changes, "key", "held");
    let asked = 0;
    const { result } = renderHook(() => useCachedQuery(async () => `fresh ${++asked}`, cache, "key", changes, "m1"));
    expect(result.current).toBe("held");
    expect(asked).toBe(0);
  });

  it("keeps the last answer while the same reply asks again, and shows nothing stale for another reply", async () => {
    const cache = new QueryCache<string>();
    const pending: ((value: string) => void)[] = [];
    const fetch = () => new Promise<string>((resolve) => pending.push(resolve));
    const first = [change("a")];
    const { result, rerender } = renderHook(({ changes, subject }) => useCachedQuery(fetch, cache, subject, changes, subject), {
      initialProps: { changes: first, subject: "m1" },
    });
    expect(result.current).toBeNull();
    pending.shift()!("one");
    await waitFor(() => expect(result.current).toBe("one"));

    // The project changed on disk: the same reply asks again and keeps its answer meanwhile.
    rerender({ changes: [change("a", { additions: 5 })], subject: "m1" });
    expect(result.current).toBe("one");
    expect(pending).toHaveLength(1);
    pending.shift()!("two");
    await waitFor(() => expect(result.current).toBe("two"));

    // A recycled row showing another reply starts empty.
    rerender({ changes: first, subject: "m2" });
    expect(result.current).toBeNull();
  });

  it("asks turn_files once per reply and change list, and leaves a failure unknown", async () => {
    shell.handle(({ cmd, args }) => {
      if (cmd === "turn_files") {
        if ((args.paths as string[]).includes("broken")) throw "Not a git repository";
        return (args.paths as string[]).map((path) => ({ path, additions: 2, deletions: 0, state: "uncommitted" }));
      }
      return cmd === "missing_files" ? [] : [];
    });
    const changes = [change("a")];
    const turn = { before: "t1", after: "t2" };
    // The page's caches outlive a row the list recycles.
    const caches = newFileFactsCaches();
    const wrapper = ({ children }: { children: React.ReactNode }) => <FileFactsCachesValue.Provider value={caches}>{children}</FileFactsCachesValue.Provider>;
    const once = renderHook(() => useReplyFileFacts("m1", "p1", turn, ["a"], changes), { wrapper });
    await waitFor(() => expect(once.result.current.turnFiles).toHaveLength(1));
    once.unmount();
    const again = renderHook(() => useReplyFileFacts("m1", "p1", turn, ["a"], [change("a")]), { wrapper });
    expect(again.result.current.turnFiles).toHaveLength(1);
    expect(shell.callsOf("turn_files")).toEqual([{ projectId: "p1", turn, paths: ["a"] }]);
    // Only paths not among the changes can be missing.
    expect(shell.callsOf("missing_files")).toEqual([]);

    const failed = renderHook(() => useReplyFileFacts("m2", "p1", turn, ["broken"], changes), { wrapper });
    await waitFor(() => expect(shell.callsOf("turn_files")).toHaveLength(2));
    expect(failed.result.current.turnFiles).toBeNull();
    expect(shell.callsOf("missing_files")).toEqual([{ projectId: "p1", paths: ["broken"] }]);
  });

  it("asks nothing for a reply without a project or a recorded turn", () => {
    renderHook(() => useReplyFileFacts("m1", null, { before: "a", after: "b" }, ["x"], []));
    renderHook(() => useReplyFileFacts("m2", "p1", null, ["x"], []));
    expect(shell.callsOf("turn_files")).toEqual([]);
    expect(shell.callsOf("file_media")).toHaveLength(1);
  });
});

const noFacts: ReplyFileFacts = { media: null, turnFiles: null, missing: new Set(), settled: true };
const turn = { before: "b", after: "a" };
const turnFile = (path: string, state: TurnFile["state"], additions = 0, deletions = 0): TurnFile => ({ path, state, additions, deletions });

describe("the changed-files card", () => {
  it.each([
    { paths: 7, rows: 5, more: 2 },
    { paths: 6, rows: 6, more: 0 },
    { paths: 1, rows: 1, more: 0 },
  ])("lists $rows of $paths paths and $more more", ({ paths, rows, more }) => {
    const card = changedFilesCard(null, Array.from({ length: paths }, (_, at) => `src/f${at}.ts`), [], noFacts);
    expect([card.count, card.rows.length, card.more]).toEqual([paths, rows, more]);
    expect(card.rows[0]).toMatchObject({ name: "f0.ts", dir: "src" });
  });

  it("notes what became of each file the turn changed, with the turn's own counts", () => {
    const files = [turnFile("a", "uncommitted", 3, 1), turnFile("b", "committed", 2), turnFile("c", "reverted"), turnFile("d", "deleted", 0, 9), turnFile("e", "unchanged")];
    // The working tree says otherwise: the turn's counts win.
    const card = changedFilesCard(turn, ["a", "b", "c", "d", "e"], [change("a", { additions: 100 })], { turnFiles: files, missing: new Set() });
    expect(card.rows.map((row) => [row.path, row.note, row.deleted, row.counts])).toEqual([
      ["a", null, false, { additions: 3, deletions: 1 }],
      ["b", "Committed", false, { additions: 2, deletions: 0 }],
      ["c", "Reverted", false, null],
      ["d", "Deleted", true, { additions: 0, deletions: 9 }],
      ["e", "No changes", false, null],
    ]);
    expect([card.additions, card.deletions]).toEqual([5, 10]);
  });

  it("without a recorded turn, counts and marks from the working tree", () => {
    const changes = [change("a", { additions: 4, deletions: 2 }), change("b", { status: "deleted", additions: 0, deletions: 7 })];
    const card = changedFilesCard(null, ["a", "b", "gone", "same"], changes, { turnFiles: null, missing: new Set(["gone"]) });
    expect(card.rows.map((row) => [row.path, row.note, row.deleted, row.counts])).toEqual([
      ["a", null, false, null],
      ["b", "Deleted", true, null],
      ["gone", "Deleted", true, null],
      ["same", "No changes", false, null],
    ]);
    expect([card.additions, card.deletions]).toEqual([4, 9]);
  });

  it("draws the header, struck-through deleted rows, and leads into the changes view", () => {
    const opened: string[] = [];
    let shown = 0;
    const paths = ["src/a.ts", "src/b.ts", "old.txt", "d", "e", "f", "g"];
    render(
      <ChangedFilesCard
        turn={turn}
        paths={paths}
        changes={[]}
        facts={{ media: null, turnFiles: [turnFile("src/a.ts", "uncommitted", 12, 3), turnFile("old.txt", "deleted", 0, 4)], missing: new Set(), settled: true }}
        onOpen={(path) => opened.push(path)}
        onShowChanges={() => shown++}
      />,
    );
    const card = screen.getByRole("region", { name: "Changed files" });
    expect(card.textContent).toContain("7 files changed+12−7Show changes");
    expect(screen.getByTitle("old.txt").querySelector("[data-deleted]")?.className).toContain("line-through");
    screen.getByTitle("src/a.ts").click();
    screen.getByRole("button", { name: "2 more" }).click();
    screen.getByRole("button", { name: "Show changes" }).click();
    expect(opened).toEqual(["src/a.ts"]);
    expect(shown).toBe(2);
  });
});
