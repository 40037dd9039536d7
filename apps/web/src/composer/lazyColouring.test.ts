import { describe, expect, it } from "vitest";
import { undoDepth } from "@tiptap/pm/history";
import type { DecorationSet } from "@tiptap/pm/view";
import { loadColouring, loadedHighlighter } from "../code/loader";
import { composerEditor } from "./testEditor";

// Its own file, so that no other test has loaded the highlighter yet.

const colouredSpans = (e: ReturnType<typeof composerEditor>) =>
  e.state.plugins.flatMap((plugin) => {
    const set = plugin.props.decorations?.call(plugin, e.state) as DecorationSet | undefined;
    return set && "find" in set ? set.find().filter((d) => JSON.stringify(d).includes("hljs-")) : [];
  });

describe("code colouring before the highlighter has loaded", () => {
  it("shows code plain, then colours it once the highlighter arrives, without an undo step or a document change", async () => {
    expect(loadedHighlighter()).toBeNull();
    const e = composerEditor("```ts\nconst a = 1; // one\n```");
    const doc = e.state.doc;
    const undoSteps = undoDepth(e.state);
    expect(colouredSpans(e)).toEqual([]);
    await loadColouring("ts");
    expect(colouredSpans(e).length).toBeGreaterThan(1);
    expect(e.state.doc).toBe(doc);
    expect(undoDepth(e.state)).toBe(undoSteps);
    // An editor opened afterwards colours a language whose grammar is here at once, and another once its
    // grammar arrives.
    expect(colouredSpans(composerEditor("```ts\nlet b = 2;\n```")).length).toBeGreaterThan(0);
    const rust = composerEditor("```rust\nfn main() {}\n```");
    expect(colouredSpans(rust)).toEqual([]);
    await loadColouring("rust");
    expect(colouredSpans(rust).length).toBeGreaterThan(0);
    // Fetching the grammars takes a while on a busy machine.
  }, 30_000);
});
