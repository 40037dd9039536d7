import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { fakeShell } from "../test/fakeShell";
import { DraftStore, saveDraftsAfterMs, useDraft } from "./drafts";

const shell = fakeShell();

/** Browser storage as a plain map, so a test sees exactly what was written. */
function memoryStorage(initial: Record<string, string> = {}) {
  const held = new Map(Object.entries(initial));
  return { getItem: (key: string) => held.get(key) ?? null, setItem: (key: string, value: string) => void held.set(key, value), held };
}

const stored = (storage: ReturnType<typeof memoryStorage>) => JSON.parse(storage.held.get("quorbelin.drafts") ?? "null") as unknown;

/** A composer stand-in: shows the draft of the chat it is given, as the conversation view does. */
function Shown({ drafts, chat }: { drafts: DraftStore; chat: string }) {
  const draft = useDraft(drafts, chat);
  return <p data-testid="draft">{`${draft.text}|${draft.attachments.map((a) => a.name).join(",")}`}</p>;
}

beforeEach(() => shell.reset());
afterEach(() => vi.useRealTimers());

it("keeps each chat's draft, attachments included, while the person switches chats", () => {
  const drafts = new DraftStore(memoryStorage({ "quorbelin.drafts": JSON.stringify({ b: "from before" }) }));
  const view = render(<Shown drafts={drafts} chat="a" />);
  act(() => drafts.change("a", () => ({ text: "half a thought", attachments: [{ kind: "file", path: "/p/notes.md", name: "notes.md" }] })));
  expect(screen.getByTestId("draft").textContent).toBe("half a thought|notes.md");

  view.rerender(<Shown drafts={drafts} chat="b" />);
  expect(screen.getByTestId("draft").textContent).toBe("from before|");
  act(() => drafts.change("b", (draft) => ({ ...draft, text: `${draft.text}, and more` })));
  view.rerender(<Shown drafts={drafts} chat="new" />);
  expect(screen.getByTestId("draft").textContent).toBe("|");

  view.rerender(<Shown drafts={drafts} chat="a" />);
  expect(screen.getByTestId("draft").textContent).toBe("half a thought|notes.md");
  view.rerender(<Shown drafts={drafts} chat="b" />);
  expect(screen.getByTestId("draft").textContent).toBe("from before, and more|");
});

it("writes the texts once typing pauses or the page goes away, leaving out blank drafts and attachments", () => {
  vi.useFakeTimers();
  const storage = memoryStorage();
  const drafts = new DraftStore(storage);
  const page = new EventTarget();
  const stop = drafts.listen(page as unknown as Window);

  drafts.change("a", () => ({ text: "h", attachments: [] }));
  vi.advanceTimersByTime(saveDraftsAfterMs - 1);
  drafts.change("a", () => ({ text: "hello", attachments: [{ kind: "image", path: "/tmp/shot.png", name: "shot.png" }] }));
  drafts.change("b", () => ({ text: "  ", attachments: [] }));
  vi.advanceTimersByTime(saveDraftsAfterMs - 1);
  expect(stored(storage)).toBeNull();
  vi.advanceTimersByTime(1);
  expect(stored(storage)).toEqual({ a: "hello" });

  drafts.change("a", () => ({ text: "hello there", attachments: [] }));
  page.dispatchEvent(new Event("pagehide"));
  expect(stored(storage)).toEqual({ a: "hello there" });

  // The next start reads the texts back; the attachments were for that run only.
  drafts.change("c", () => ({ text: "last words", attachments: [] }));
  stop();
  const next = new DraftStore(storage);
  expect([next.get("a"), next.get("c"), next.get("b")]).toEqual([
    { text: "hello there", attachments: [] },
    { text: "last words", attachments: [] },
    { text: "", attachments: [] },
  ]);
});

it("sends a mentioned file along only once it was written into the text as a mention", async () => {
  shell.handle(({ cmd, args }) => (cmd === "attachment_for_path" ? { kind: "file", path: args.path, name: String(args.path).split("/").pop() } : null));
  const drafts = new DraftStore(memoryStorage());
  const [file] = await drafts.attachmentsFor(["/src/app/main.rs"]);
  expect(drafts.attachmentsToSend("see @main.rs", [], "/src/app")).toEqual([]);
  drafts.mention([file]);
  expect(drafts.attachmentsToSend("see @main.rs", [], "/src/app")).toEqual([file]);
  expect(drafts.attachmentsToSend("see @main.rsx", [], "/src/app")).toEqual([]);
});
