import { afterEach, describe, expect, it, vi } from "vitest";
import { decideGuess } from "./detection";
import { guessLanguage, setDetectWorker, type DetectWorker } from "./guess";
import { highlightCode, highlightLines, loadLanguage, resolveLanguage, scopeClass, scopeRule } from "./highlight";
import { languageRelevance } from "./relevance";
import { fileLanguage, looksLikeLog, overHighlightLimit, splitCodeLines } from "./languages";

describe("the scope table", () => {
  it.each<[string, string | null]>([
    ["meta.interpolation.rust", "skip"],
    ["source.rust", null],
    ["meta.embedded.block.html", null],
    ["meta.template.expression.ts", null],
    ["comment.line.double-slash.rust", "comment"],
    ["string.regexp.js", "regexp"],
    ["string.unquoted.plain.yaml", null],
    ["storage.type.string.python", "string"],
    ["string.quoted.double.rust", "string"],
    ["markup.inserted.diff", "addition"],
    ["markup.deleted.diff", "deletion"],
    ["markup.heading.markdown", "title"],
    ["entity.name.section.markdown", "title"],
    ["markup.inline.raw.string.markdown", "string"],
    ["markup.underline.link.markdown", "string"],
    ["constant.numeric.decimal.rust", "number"],
    ["constant.other.color.rgb-value.css", "number"],
    ["constant.language.boolean.rust", "literal"],
    ["support.constant.property-value.css", "literal"],
    ["keyword.other.unit.px.css", "skip"],
    ["keyword.other.definition.ini", "attr"],
    ["keyword.control.directive.include.c", "meta"],
    ["keyword.operator.new.ts", "keyword"],
    ["keyword.operator.logical.python", "keyword"],
    ["keyword.operator.assignment.rust", null],
    ["keyword.type.string.go", "type"],
    ["keyword.control.rust", "keyword"],
    ["storage.type.annotation.java", "meta"],
    ["storage.type.primitive.java", "type"],
    ["storage.type.java", "type"],
    ["storage.type.generic.java", "type"],
    ["storage.modifier.rust", "keyword"],
    ["variable.language.self.rust", "keyword"],
    ["entity.name.function.decorator.python", "meta"],
    ["entity.name.function.rust", "title"],
    ["entity.name.namespace.rust", null],
    ["entity.name.type.namespace.cpp", null],
    ["entity.name.tag.yaml", "attr"],
    ["entity.name.tag.css", "selector-tag"],
    ["entity.name.tag.html", "name"],
    ["support.class.component.tsx", "name"],
    ["punctuation.definition.tag.begin.html", "tag"],
    ["entity.name.type.struct.rust", "type"],
    ["entity.other.inherited-class.python", "type"],
    ["punctuation.definition.lifetime.rust", "type"],
    ["entity.other.attribute-name.class.css", "selector-class"],
    ["entity.other.attribute-name.html", "attr"],
    ["support.type.property-name.json", "attr"],
    ["support.type.primitive.ts", "type"],
    ["support.function.builtin.python", "built_in"],
    ["variable.other.property.ts", "property"],
    ["meta.object-literal.key.ts", "property"],
    ["variable.other.normal.shell", "variable"],
    ["punctuation.definition.variable.php", "variable"],
    ["meta.attribute.rust", "meta"],
    ["meta.shebang.shell", "meta"],
    ["punctuation.definition.decorator.python", "meta"],
    ["meta.diff.range.unified", "meta"],
    ["meta.header.from-file.diff", "meta"],
    ["variable.other.readwrite.ts", "skip"],
  ])("%s gives %s", (scope, result) => {
    expect(scopeRule(scope)).toBe(result);
  });

  it("looks from the innermost scope outwards", () => {
    expect(scopeClass(["source.rust", "string.quoted.double.rust", "meta.interpolation.rust"])).toBe("string");
    expect(scopeClass(["source.rust", "variable.other.rust"])).toBeNull();
    expect(scopeClass([])).toBeNull();
  });
});

describe("languages", () => {
  it.each<[string, string | null]>([
    ["C++", "c++"],
    ["h++", "cpp"],
    ["Rust", "rust"],
    ["toml", "ini"],
    ["golang", "go"],
    ["sh", "sh"],
    ["a".repeat(25), null],
    ["bad name", null],
    ["cobol", null],
    ["", null],
  ])("%j resolves to %j", async (name, language) => {
    expect(await loadLanguage(name)).toBe(language);
    expect(resolveLanguage(name)).toBe(language);
  });

  it.each<[string, { label: string; language: string | null }]>([
    ["src/main.rs", { label: "Rust", language: "rust" }],
    ["App.TSX", { label: "TypeScript", language: "tsx" }],
    ["Makefile", { label: "Text", language: null }],
    [".bashrc", { label: "Text", language: null }],
    ["notes.txt", { label: "TXT", language: null }],
    ["a.b/c.toml", { label: "TOML", language: "ini" }],
  ])("the file type of %s", (path, type) => {
    expect(fileLanguage(path)).toEqual(type);
  });

  it("splits code lines and counts the colouring limit", () => {
    expect(splitCodeLines("")).toEqual([]);
    expect(splitCodeLines("a\nb\n")).toEqual(["a", "b"]);
    expect(overHighlightLimit("x\n".repeat(5000))).toBe(false);
    expect(overHighlightLimit("x\n".repeat(5001))).toBe(true);
  });

  it("colours Rust and keeps an interpolated string's colour", async () => {
    await loadLanguage("rust");
    const html = highlightCode('fn main() { let n = 42; println!("{n}"); } // done', "rust")!;
    // White space between words keeps the class in force.
    expect(html).toContain('<span class="hljs-keyword">fn </span>');
    expect(html).toContain('<span class="hljs-title">main</span>');
    expect(html).toContain('<span class="hljs-number">42</span>');
    expect(html).toContain('<span class="hljs-comment">// done</span>');
    expect(html).toMatch(/<span class="hljs-string">"\{n\}"<\/span>/);
    expect(highlightCode("x", "cobol")).toBeNull();
    expect(highlightLines(["<a>"], "cobol")).toEqual(["&lt;a&gt;"]);
  });

  it("scores relevance only for languages highlight.js knows", async () => {
    expect(await languageRelevance("def f(x):\n    return x\n", "python")).toBeGreaterThan(2);
    expect(await languageRelevance("anything", "cobol")).toBe(0);
    // Scripts hand tagged templates to the languages they embed, which must be there for the same score.
    expect(await languageRelevance("const s = css`a { color: red; }`;\nconst t = html`<b>x</b>`;", "typescript")).toBeGreaterThan(2);
  });
});

describe("logs", () => {
  it.each([
    ["    at run (src/app.ts:12:5)", true],
    ["Traceback (most recent call last):", true],
    ['  File "/a/b.py", line 4, in f', true],
    ["[ERROR] failed", true],
    ["warning: unused", true],
    ["user@host:~/src$ ", true],
    ["/home/me %", true],
    ["$ make test", true],
    ["\x1b[31mred\x1b[0m", true],
    ["const at = 1;", false],
    ["def f():\n    return 1", false],
  ])("%j looks like a log: %s", (text, log) => {
    expect(looksLikeLog(text)).toBe(log);
  });
});

describe("the guess", () => {
  const result = (languageId: string, confidence: number) => ({ languageId, confidence });
  it.each<[string, ReturnType<typeof result>[], { language: string | null; clear: boolean }]>([
    ["no result", [], { language: null, clear: false }],
    ["a clear lead", [result("py", 0.6), result("rb", 0.2)], { language: "python", clear: true }],
    ["a weak top result", [result("go", 0.19), result("rs", 0.01)], { language: "go", clear: false }],
    ["a close second", [result("rs", 0.45), result("go", 0.4), result("c", 0.3)], { language: "rust", clear: false }],
    ["a lead further down", [result("ts", 0.5), result("js", 0.45), result("c", 0.1)], { language: "typescript", clear: true }],
    ["a penalised top result", [result("toml", 0.5), result("ini", 0.1)], { language: "toml", clear: false }],
    ["an unknown id", [result("mm", 0.9), result("c", 0.01)], { language: null, clear: true }],
  ])("of %s", (_, results, guess) => {
    expect(decideGuess(results)).toEqual(guess);
  });

  class StubWorker implements DetectWorker {
    onmessage: DetectWorker["onmessage"] = null;
    onerror: DetectWorker["onerror"] = null;
    readonly received: { id: number; text: string }[] = [];
    constructor(private readonly answer: (text: string) => { language: string | null; clear: boolean } | "error") {}
    postMessage(message: { id: number; text: string }) {
      this.received.push(message);
      const answer = this.answer(message.text);
      queueMicrotask(() =>
        answer === "error" ? this.onerror?.(new Event("error")) : this.onmessage?.({ data: { id: message.id, guess: answer } } as MessageEvent),
      );
    }
    terminate = vi.fn();
  }

  afterEach(() => setDetectWorker(() => new StubWorker(() => "error")));

  it("takes JSON and logs without the worker, clear guesses as they are, unclear ones when highlight.js agrees", async () => {
    const workers: StubWorker[] = [];
    setDetectWorker(() => {
      const worker = new StubWorker((text) => (text.startsWith("def") ? { language: "python", clear: false } : text.startsWith("package") ? { language: "go", clear: true } : { language: "sql", clear: false }));
      workers.push(worker);
      return worker;
    });
    expect(await guessLanguage('{\n  "a": [1,\n    2]\n}')).toBe("json");
    expect(await guessLanguage("Traceback (most recent call last):\n  x")).toBeNull();
    expect(workers).toHaveLength(0);
    expect(await guessLanguage("package main\nfunc main() {}")).toBe("go");
    expect(await guessLanguage("def f(x):\n    return x + 1\n\nclass A:\n    pass\n")).toBe("python");
    expect(await guessLanguage("select 1")).toBeNull();
    expect(workers).toHaveLength(1);
    expect(workers[0].received.map((request) => request.id)).toEqual([1, 2, 3]);
  });

  it("gives nothing for every pending guess when the worker fails, and starts a new one after", async () => {
    let made = 0;
    setDetectWorker(() => new StubWorker(() => (made++ === 0 ? "error" : { language: "go", clear: true })));
    expect(await guessLanguage("package main")).toBeNull();
    expect(await guessLanguage("package main")).toBe("go");
    expect(made).toBe(2);
  });
});
