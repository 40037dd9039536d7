import { act, renderHook } from "@testing-library/react";
import { beforeEach, expect, it, vi } from "vitest";
import { pasteAsFileAt } from "../composer/state";
import type { Attachment } from "../ipc/types";
import { fakeShell } from "../test/fakeShell";
import { settle } from "../test/records";
import { useAttaching } from "./attaching";
import { DraftStore } from "./drafts";

const shell = fakeShell();
const file = (path: string): Attachment => ({ kind: "file", path, name: path.split("/").pop() ?? path });

/** A paste event as React hands it over: clipboard data, and where it happened. */
function paste(data: Record<string, string>, inEditor: boolean) {
  const target = document.createElement("div");
  if (inEditor) {
    const editor = document.createElement("div");
    editor.className = "composer-editor";
    editor.append(target);
  }
  return {
    clipboardData: { files: [] as File[], getData: (type: string) => data[type] ?? "" },
    target,
    preventDefault: vi.fn(),
    stopPropagation: vi.fn(),
  } as unknown as React.ClipboardEvent;
}

function setUp() {
  const drafts = new DraftStore({ getItem: () => null, setItem: () => {} });
  const setError = vi.fn();
  const hook = renderHook(() =>
    useAttaching({ chatKey: "t1", drafts, projectPath: "/src/app", setShown: (change) => drafts.change("t1", change), setError, view: { current: null }, dropSlot: { current: null } }),
  );
  return { ...hook, drafts, setError };
}

beforeEach(() => {
  shell.reset();
  shell.handle(({ cmd, args }) => {
    if (cmd === "clipboard_files") return [];
    if (cmd === "attachment_for_path") return file(String(args.path));
    if (cmd === "save_pasted_text") return file("/tmp/pasted.txt");
    return null;
  });
});

it("attaches the files of a pasted file:// list once each, and a long text pasted in the editor as a file", async () => {
  const { result, drafts } = setUp();
  const list = paste({ "text/uri-list": "# copied\nfile:///src/app/a%20b.rs\nfile:///src/app/c.rs" }, true);
  await act(async () => {
    result.current.onPaste(list);
    result.current.onPaste(paste({ "text/plain": "file:///src/app/c.rs" }, true));
    await settle(40);
  });
  expect(list.preventDefault).toHaveBeenCalled();
  expect(drafts.get("t1").attachments.map((held) => held.path)).toEqual(["/src/app/a b.rs", "/src/app/c.rs"]);

  const short = paste({ "text/plain": "x".repeat(pasteAsFileAt - 1) }, true);
  const long = paste({ "text/plain": "x".repeat(pasteAsFileAt) }, true);
  const outside = paste({ "text/plain": "x".repeat(pasteAsFileAt) }, false);
  await act(async () => {
    for (const event of [short, long, outside]) result.current.onPaste(event);
    await settle(40);
  });
  expect([short, long, outside].map((event) => (event.preventDefault as ReturnType<typeof vi.fn>).mock.calls.length)).toEqual([0, 1, 0]);
  expect(shell.callsOf("save_pasted_text")).toHaveLength(1);
  expect(drafts.get("t1").attachments.map((held) => held.path)).toEqual(["/src/app/a b.rs", "/src/app/c.rs", "/tmp/pasted.txt"]);
});
