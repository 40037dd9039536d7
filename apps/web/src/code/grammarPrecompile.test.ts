import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { describe, expect, it } from "vitest";
import { createHighlighterCoreSync, type LanguageRegistration } from "shiki/core";
import { createJavaScriptRegexEngine } from "shiki/engine/javascript";
import { convertedPatterns, regexTarget } from "./convertedPatterns";
import { convertPattern, tokenizerSource } from "./grammarPrecompile";
import { grammarModules } from "./grammars";

// The grammars the tests import went through the build's conversion (vitest.config.ts); the grammars as
// published are read from their files.
const require = createRequire(import.meta.url);
function publishedGrammar(name: string): Record<string, unknown> {
  const text = readFileSync(require.resolve(`@shikijs/langs/${name}`), "utf8");
  const literal = /const lang = Object\.freeze\(JSON\.parse\(("(?:[^"\\]|\\.)*")\)\)/.exec(text);
  if (!literal) throw new Error(`no grammar in ${name}`);
  return JSON.parse(JSON.parse(literal[1]) as string) as Record<string, unknown>;
}

async function builtGrammars(): Promise<Map<string, LanguageRegistration>> {
  const all = new Map<string, LanguageRegistration>();
  for (const load of Object.values(grammarModules)) {
    for (const grammar of (await load()).default as LanguageRegistration[]) all.set(grammar.name, grammar);
  }
  return all;
}

const patternKeys = new Set(["match", "begin", "end", "while"]);

function converted(source: string): RegExp | null {
  try {
    return convertPattern(source);
  } catch {
    return null;
  }
}

/** Why `made` is not what the page's conversion makes of `source`; null when it is. */
function differs(made: unknown, source: string): string | null {
  const expected = converted(source);
  if (!expected) return made === undefined || made === source ? null : `${source}: should not be converted`;
  if (!(made instanceof RegExp)) return `${source}: not converted`;
  const options = (regex: RegExp) => JSON.stringify((regex as RegExp & { rawOptions?: unknown }).rawOptions);
  return made.constructor === expected.constructor &&
    made.source === expected.source &&
    made.flags === expected.flags &&
    options(made) === options(expected)
    ? null
    : `${String(made)} is not ${String(expected)}`;
}

/** Every place where the built grammar differs from the published one other than a converted pattern. */
function compare(published: unknown, built: unknown, path: string, counts: { converted: number; text: number }, faults: string[]) {
  if (published && typeof published === "object") {
    if (!built || typeof built !== "object" || Array.isArray(published) !== Array.isArray(built)) {
      faults.push(`${path}: shape differs`);
      return;
    }
    const keys = new Set([...Object.keys(published), ...Object.keys(built)]);
    for (const key of keys) {
      const from = (published as Record<string, unknown>)[key];
      const to = (built as Record<string, unknown>)[key];
      if (patternKeys.has(key) && typeof from === "string" && from) {
        const given = tokenizerSource(key, from);
        if (given.kind === "pattern" && converted(given.source)) {
          counts.converted++;
          const fault = differs(to, given.source);
          if (fault) faults.push(`${path}.${key}: ${fault}`);
          continue;
        }
        counts.text++;
        if (to !== from) faults.push(`${path}.${key}: should stay as text`);
        // An anchored pattern's forms come converted beside the grammar.
        for (const form of given.kind === "anchored" ? given.forms : []) {
          const fault = differs(convertedPatterns.get(form), form);
          if (fault) faults.push(`${path}.${key} (a form): ${fault}`);
        }
        continue;
      }
      compare(from, to, `${path}.${key}`, counts, faults);
    }
  } else if (published !== built) {
    faults.push(`${path}: ${String(published)} became ${String(built)}`);
  }
}

describe("grammars converted by the build", () => {
  it("hold for every pattern what the page's own conversion makes of it, and nothing else changed", async () => {
    const built = await builtGrammars();
    const table = [...built].map(([name, grammar]) => {
      const counts = { converted: 0, text: 0 };
      const faults: string[] = [];
      compare(publishedGrammar(name), grammar, name, counts, faults);
      return { name, ...counts, faults };
    });
    expect(table.length).toBeGreaterThanOrEqual(Object.keys(grammarModules).length);
    for (const row of table) {
      expect(row.faults, row.name).toEqual([]);
      expect(row.converted, row.name).toBeGreaterThan(0);
    }
    // Most of a grammar's patterns come converted in it; those left as text are anchored or name a capture.
    const inGrammar = table.reduce((sum, row) => sum + row.converted, 0);
    const text = table.reduce((sum, row) => sum + row.text, 0);
    expect(inGrammar).toBeGreaterThan(text * 3);
  }, 120_000);

  it.each<[string, string, ReturnType<typeof tokenizerSource>]>([
    ["match", String.raw`\bint\b`, { kind: "pattern", source: String.raw`\bint\b` }],
    ["match", String.raw`a\z`, { kind: "pattern", source: String.raw`a$(?!\n)(?<!\n)` }],
    ["match", String.raw`(a)\1`, { kind: "pattern", source: String.raw`(a)\1` }],
    ["match", String.raw`\\G`, { kind: "pattern", source: String.raw`\\G` }],
    ["begin", String.raw`\Gfoo`, { kind: "anchored", forms: ["\\\uFFFFfoo", String.raw`\Gfoo`] }],
    ["match", String.raw`\A\G\z`, {
      kind: "anchored",
      forms: ["\\\uFFFF\\\uFFFF", "\\\uFFFF\\G", "\\A\\\uFFFF", "\\A\\G"].map((form) => form + String.raw`$(?!\n)(?<!\n)`),
    }],
    ["end", String.raw`\1`, { kind: "text" }],
    ["while", String.raw`^\s*\2`, { kind: "text" }],
  ])("hands the converter what the tokenizer would: %s %s", (key, pattern, expected) => {
    expect(tokenizerSource(key, pattern)).toEqual(expected);
  });

  it("colours code exactly as the grammars converted in the page do", async () => {
    const built = await builtGrammars();
    const sample = [
      '#include <vector>\n// a comment\nint main(int argc, char** argv) { std::vector<int> v{1, 2}; return v.size() > 0 ? 0 : 1; }',
      'def f(x: int) -> str:\n    """doc"""\n    return f"{x!r:>10}" if x else \'\'',
      'const a = `x ${b + 1}`; /* c */ let re = /a+[b-d]\\//g; <div className="x">{y}</div>',
      'fn main() { let s: &str = r#"raw"#; println!("{}", s); } // end',
      'SELECT a, COUNT(*) FROM t WHERE b = \'x\' -- note\n<?php echo $a ?>\n---\nkey: [1, "two"]\n# heading\n```js\nx\n```',
      'cat <<EOF\n$HOME ${PATH:-/bin}\nEOF\nif [ -f x ]; then echo "y"; fi',
    ].join("\n");
    const names = [...built.keys()];
    const published = names.map((name) => ({ ...(publishedGrammar(name) as unknown as LanguageRegistration) }));
    const scopes = (langs: LanguageRegistration[], cache: Map<string, RegExp | Error>) => {
      const highlighter = createHighlighterCoreSync({
        themes: [{ name: "scopes", settings: [] }],
        langs,
        engine: createJavaScriptRegexEngine({ target: regexTarget, cache: new Map(cache) }),
      });
      return Object.fromEntries(
        Object.keys(grammarModules).map((lang) => [
          lang,
          highlighter
            .codeToTokens(sample, { lang, theme: "scopes", includeExplanation: "scopeName", tokenizeTimeLimit: 0 })
            .tokens.map((line) => line.flatMap((token) => token.explanation!.map((piece) => [piece.content, ...piece.scopes.map((s) => s.scopeName)].join(" ")))),
        ]),
      );
    };
    expect(scopes([...built.values()], convertedPatterns)).toEqual(scopes(published, new Map()));
  }, 120_000);
});
