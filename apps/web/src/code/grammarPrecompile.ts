// The grammars' regular expressions are written for Oniguruma; the highlighter runs them as JavaScript
// regular expressions, and converting one costs a parse and a rewrite. Converted in the page, the C++
// grammar alone took seconds of the page's thread and tens of megabytes of garbage the first time a chat
// showed C++ code. So the build converts them once: each grammar module reaches the page with its
// patterns already JavaScript regular expressions, made exactly as the page's own conversion would make
// them (same converter, same options, same target). A pattern anchored where a line is matched stays text
// in the grammar, and its few rewritten forms come converted beside it (convertedPatterns.ts); the page
// converts only an end pattern filled in with the text its begin matched.

import { defaultJavaScriptRegexConstructor } from "shiki/engine/javascript";
import type { EmulatedRegExp } from "oniguruma-to-es";
import { regexTarget } from "./convertedPatterns";

/** The keys of a grammar rule that hold a pattern. */
const patternKeys = new Set(["match", "begin", "end", "while"]);

/** A pattern as the page's conversion makes it from the pattern the tokenizer hands it. */
export function convertPattern(source: string): RegExp {
  return defaultJavaScriptRegexConstructor(source, { target: regexTarget });
}

/**
 * What the tokenizer hands the converter for a grammar's pattern under `key`: the pattern itself
 * ("pattern"); for one anchored at the start of the text or of the last match (`\A`, `\G`), which stays
 * text in the grammar, each form it is rewritten to for where a line is matched ("anchored"); nothing
 * for an end or while pattern naming its begin's captures (`\1`), filled in with the matched text ("text").
 */
export function tokenizerSource(
  key: string,
  pattern: string,
): { kind: "pattern"; source: string } | { kind: "anchored"; forms: string[] } | { kind: "text" } {
  let source = "";
  let from = 0;
  let anchored = false;
  for (let at = 0; at < pattern.length; at++) {
    if (pattern[at] !== "\\" || at + 1 >= pattern.length) continue;
    const next = pattern[at + 1];
    if (next === "A" || next === "G") anchored = true;
    if (next === "z") {
      // The tokenizer reads the end of the text as the end of the line without its line break.
      source += pattern.slice(from, at) + "$(?!\\n)(?<!\\n)";
      from = at + 2;
    }
    at++;
  }
  source += pattern.slice(from);
  if ((key === "end" || key === "while") && /\\(\d+)/.test(source)) return { kind: "text" };
  if (!anchored) return { kind: "pattern", source };
  // An anchor that may not match where the line is matched becomes a character no text holds.
  const form = (allowA: boolean, allowG: boolean) =>
    source.replace(/\\[\s\S]/g, (escape) =>
      (escape === "\\A" && !allowA) || (escape === "\\G" && !allowG) ? "\\\uFFFF" : escape,
    );
  return { kind: "anchored", forms: [...new Set([form(false, false), form(false, true), form(true, false), form(true, true)])] };
}

/**
 * A grammar module as the build hands it to the page: the grammar's patterns converted, each distinct
 * one made once in the module and shared by every rule that uses it (as the page's conversion shares
 * them). `code` is the module's text; it comes back unchanged when it holds no grammar. The module
 * registers its anchored patterns' converted forms with `registryModule` (convertedPatterns.ts).
 */
export function precompileGrammarModule(code: string, registryModule: string): string {
  const found = /const lang = Object\.freeze\(JSON\.parse\(("(?:[^"\\]|\\.)*")\)\)/.exec(code);
  if (!found) return code;
  const grammar: unknown = JSON.parse(JSON.parse(found[1]) as string);
  const made: string[] = [];
  const index = new Map<string, number>();
  let emulated = false;
  const madeAt = (expression: string) => {
    if (expression.startsWith("new EmulatedRegExp")) emulated = true;
    let at = index.get(expression);
    if (at === undefined) {
      at = made.length;
      made.push(expression);
      index.set(expression, at);
    }
    return at;
  };
  const anchoredForms = new Map<string, number>();
  const walk = (value: unknown): unknown => {
    if (Array.isArray(value)) return value.map(walk);
    if (!value || typeof value !== "object") return value;
    const out: Record<string, unknown> = {};
    for (const [key, item] of Object.entries(value)) {
      const given = patternKeys.has(key) && typeof item === "string" && item ? tokenizerSource(key, item) : null;
      if (given?.kind === "anchored") {
        for (const form of given.forms) {
          const expression = anchoredForms.has(form) ? null : patternExpression(form);
          if (expression !== null) anchoredForms.set(form, madeAt(expression));
        }
      }
      const expression = given?.kind === "pattern" ? patternExpression(given.source) : null;
      out[key] = expression === null ? walk(item) : madeAt(expression);
    }
    return out;
  };
  const text = JSON.stringify(walk(grammar));
  // A number never stands under these keys in a grammar, so a number there is a converted pattern.
  const revive = `(key, value) => typeof value === "number" && (key === "match" || key === "begin" || key === "end" || key === "while") ? patterns[value] : value`;
  const forms = JSON.stringify([...anchoredForms]);
  const body =
    `const patterns = [\n${made.join(",\n")}\n]\n` +
    `registerConvertedPatterns(${forms}.map(([text, at]) => [text, patterns[at]]))\n` +
    `const lang = Object.freeze(JSON.parse(${JSON.stringify(text)}, ${revive}))`;
  const head =
    (emulated ? `import { EmulatedRegExp } from "oniguruma-to-es"\n` : "") +
    `import { registerConvertedPatterns } from ${JSON.stringify(registryModule)}\n`;
  return head + code.slice(0, found.index) + body + code.slice(found.index + found[0].length);
}

/**
 * The JavaScript expression that makes `source`'s converted pattern; null for a pattern the converter
 * refuses. A pattern the converter emulates carries its options (captures it hides, a search it clips,
 * compiling it at its first match).
 */
function patternExpression(source: string): string | null {
  let regex: RegExp;
  try {
    regex = convertPattern(source);
  } catch {
    // Left as text, the page's conversion meets the same fault and the code shows plain, as before.
    return null;
  }
  // An emulated pattern's source is the pattern it was given, even before it is compiled.
  const args = `${JSON.stringify(regex.source)}, ${JSON.stringify(regex.flags)}`;
  const options = (regex as Partial<EmulatedRegExp>).rawOptions;
  return options ? `new EmulatedRegExp(${args}, ${JSON.stringify(options)})` : `new RegExp(${args})`;
}
