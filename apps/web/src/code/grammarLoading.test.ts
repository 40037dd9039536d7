import { describe, expect, it } from "vitest";
import type { LanguageRegistration } from "shiki/core";
import { grammarModules, grammarNames } from "./grammars";
import { highlightCode, loadedGrammars, loadLanguage, resolveLanguage } from "./highlight";
import { colouringFor, loadColouring, loadedHighlighter } from "./loader";

// Its own file, so that no other test has fetched a grammar yet.

describe("fetching grammars", () => {
  it("fetches nothing for a language no grammar answers to", async () => {
    expect(await loadColouring("cobol")).toBeNull();
    expect(await loadColouring(null)).toBeNull();
    expect(loadedHighlighter()).toBeNull();
  });

  it("fetches only the grammar of the code shown, and colours it from then on", async () => {
    expect(colouringFor("cpp")).toBeNull();
    expect(highlightCode("int a;", "cpp")).toBeNull();
    const highlighter = await loadColouring("C++");
    expect(highlighter).not.toBeNull();
    expect(loadedGrammars()).toEqual(["cpp"]);
    expect(colouringFor("cpp")).toBe(highlighter);
    expect(highlightCode("int a = 1;", "cpp")).toContain('<span class="hljs-number">1</span>');
    // A language whose grammar has not come stays plain meanwhile, a known one among them.
    expect(colouringFor("rust")).toBeNull();
    expect(resolveLanguage("rust")).toBeNull();
    // Two blocks asking at once fetch once.
    await Promise.all([loadLanguage("rs"), loadLanguage("rust")]);
    expect(loadedGrammars()).toEqual(["cpp", "rust"]);
  }, 30_000);

  it("knows every name each grammar answers to", async () => {
    // The first module listing a name has it, as the table says.
    const expected: Record<string, string> = {};
    for (const [module, load] of Object.entries(grammarModules)) {
      const own = ((await load()).default as LanguageRegistration[]).at(-1)!;
      for (const name of [own.name, ...(own.aliases ?? [])]) expected[name.toLowerCase()] ??= module;
    }
    expect(grammarNames).toEqual(expected);
  }, 30_000);
});
