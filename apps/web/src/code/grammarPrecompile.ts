// The grammars' regular expressions are written for Oniguruma; the highlighter runs them as JavaScript
// regular expressions, and converting one costs a parse and a rewrite. Converted in the page, the C++
// grammar alone took seconds of the page's thread and tens of megabytes of garbage the first time a chat
// showed C++ code. So the build converts them once: each grammar module reaches the page with its
// patterns already JavaScript regular expressions, made exactly as the page's own conversion would make
// them (same converter, same options, same target), and the page converts only the few patterns that can
// only be made when a line is matched.

import { defaultJavaScriptRegexConstructor } from "shiki/engine/javascript";
import type { EmulatedRegExp } from "oniguruma-to-es";

/**
 * The JavaScript version the converted patterns are written for, in the build and in the page alike.
 * Left to itself the converter picks the newest the running engine takes, which differs between the
 * build's engine and the window's; ES2024 is taken by both.
 */
export const regexTarget = "ES2024";

/** The keys of a grammar rule that hold a pattern. */
const patternKeys = new Set(["match", "begin", "end", "while"]);

/** A pattern as the page's conversion makes it from the pattern the tokenizer hands it. */
export function convertPattern(source: string): RegExp {
  return defaultJavaScriptRegexConstructor(source, { target: regexTarget });
}

/**
 * What the tokenizer hands the converter for a grammar's pattern under `key`; null when the tokenizer
 * has to see the pattern as text: one anchored at the start of the text or of the last match (`\A`,
 * `\G`) is rewritten for where each line is matched, and an end or while pattern naming its begin's
 * captures (`\1`) is filled in with the matched text.
 */
export function tokenizerSource(key: string, pattern: string): string | null {
  let out = "";
  let from = 0;
  for (let at = 0; at < pattern.length; at++) {
    if (pattern[at] !== "\\" || at + 1 >= pattern.length) continue;
    const next = pattern[at + 1];
    if (next === "A" || next === "G") return null;
    if (next === "z") {
      // The tokenizer reads the end of the text as the end of the line without its line break.
      out += pattern.slice(from, at) + "$(?!\\n)(?<!\\n)";
      from = at + 2;
    }
    at++;
  }
  out += pattern.slice(from);
  if ((key === "end" || key === "while") && /\\(\d+)/.test(out)) return null;
  return out;
}

/**
 * A grammar module as the build hands it to the page: the grammar's patterns converted, each distinct
 * one made once in the module and shared by every rule that uses it (as the page's conversion shares
 * them). `code` is the module's text; it comes back unchanged when it holds no grammar.
 */
export function precompileGrammarModule(code: string): string {
  const found = /const lang = Object\.freeze\(JSON\.parse\(("(?:[^"\\]|\\.)*")\)\)/.exec(code);
  if (!found) return code;
  const grammar: unknown = JSON.parse(JSON.parse(found[1]) as string);
  const made: string[] = [];
  const index = new Map<string, number>();
  let emulated = false;
  const walk = (value: unknown): unknown => {
    if (Array.isArray(value)) return value.map(walk);
    if (!value || typeof value !== "object") return value;
    const out: Record<string, unknown> = {};
    for (const [key, item] of Object.entries(value)) {
      const source = patternKeys.has(key) && typeof item === "string" && item ? tokenizerSource(key, item) : null;
      const expression = source === null ? null : patternExpression(source);
      if (expression === null) {
        out[key] = walk(item);
        continue;
      }
      if (expression.startsWith("new EmulatedRegExp")) emulated = true;
      let at = index.get(expression);
      if (at === undefined) {
        at = made.length;
        made.push(expression);
        index.set(expression, at);
      }
      out[key] = at;
    }
    return out;
  };
  const text = JSON.stringify(walk(grammar));
  // A number never stands under these keys in a grammar, so a number there is a converted pattern.
  const revive = `(key, value) => typeof value === "number" && (key === "match" || key === "begin" || key === "end" || key === "while") ? patterns[value] : value`;
  const body =
    `const patterns = [\n${made.join(",\n")}\n]\n` +
    `const lang = Object.freeze(JSON.parse(${JSON.stringify(text)}, ${revive}))`;
  const head = emulated ? `import { EmulatedRegExp } from "oniguruma-to-es"\n` : "";
  return head + code.slice(0, found.index) + body + code.slice(found.index + found[0].length);
}

/**
 * The JavaScript expression that makes `source`'s converted pattern; null for a pattern the converter
 * refuses. A pattern the converter emulates
 * carries its options (captures it hides, a search it clips, compiling it at its first match).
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
