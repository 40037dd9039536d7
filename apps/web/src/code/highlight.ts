// Code colouring: Shiki tokenises with TextMate grammars, and a fixed table turns each token's scope
// names into one of a few highlight classes, which the stylesheet colours from the theme. Each grammar is
// fetched the first time a language asks for it (loadLanguage); from then on colouring in that language
// is synchronous, with the JavaScript regular-expression engine. A grammar's patterns arrive converted by
// the build (grammarPrecompile.ts); the engine converts only those that stay text, for the same target.

import { createHighlighterCoreSync, type HighlighterCore, type LanguageRegistration, type ThemedToken } from "shiki/core";
import { createJavaScriptRegexEngine } from "shiki/engine/javascript";
import { convertedPatterns, regexTarget } from "./convertedPatterns";
import { grammarFor, grammarModules, type GrammarModuleName } from "./grammars";
import { escapeHtml, highlightLimit, splitCodeLines } from "./languages";

let highlighter: HighlighterCore | undefined;
/** Grammar modules whose grammars the highlighter holds. */
const loaded = new Set<GrammarModuleName>();
const loading = new Map<GrammarModuleName, Promise<void>>();

function shiki(): HighlighterCore {
  highlighter ??= createHighlighterCoreSync({
    themes: [{ name: "scopes", settings: [] }],
    langs: [],
    // The engine's cache of converted patterns starts with those the grammar modules brought.
    engine: createJavaScriptRegexEngine({ target: regexTarget, cache: convertedPatterns }),
  });
  return highlighter;
}

/** The highlighter's language for a name when its grammar is here; null when unknown or not fetched yet. */
export function resolveLanguage(name: string | null | undefined): string | null {
  const grammar = grammarFor(name);
  return grammar && loaded.has(grammar.module) ? grammar.language : null;
}

/**
 * The highlighter's language for a name, fetching its grammar the first time; null for a name no grammar
 * answers to. A grammar that fails to arrive is asked for again at the next call.
 */
export async function loadLanguage(name: string | null | undefined): Promise<string | null> {
  const grammar = grammarFor(name);
  if (!grammar) return null;
  const { module } = grammar;
  if (!loaded.has(module)) {
    let pending = loading.get(module);
    if (!pending) {
      pending = grammarModules[module]().then(
        (fetched) => {
          shiki().loadLanguageSync(...(fetched.default as LanguageRegistration[]));
          loaded.add(module);
          loading.delete(module);
        },
        (error: unknown) => {
          loading.delete(module);
          throw error;
        },
      );
      loading.set(module, pending);
    }
    await pending;
  }
  return grammar.language;
}

/** The grammar modules fetched so far. */
export function loadedGrammars(): GrammarModuleName[] {
  return [...loaded];
}

type Rule = [RegExp, string | null | "skip"];

// From a token's innermost scope outwards, the first rule matching a scope decides: "skip" looks at the
// next outer scope, null ends without a class, a class name ends with it.
const scopeRules: Rule[] = [
  [/^meta\.interpolation\.rust/, "skip"],
  [/^(source|meta\.(embedded|template\.expression|interpolation))\./, null],
  [/^comment\./, "comment"],
  [/^string\.regexp\./, "regexp"],
  [/^string\.unquoted\./, null],
  [/^storage\.type\.string\.python/, "string"],
  [/^string\./, "string"],
  [/^markup\.inserted\./, "addition"],
  [/^markup\.deleted\./, "deletion"],
  [/^(markup\.heading|entity\.name\.section)\./, "title"],
  [/^(markup\.inline\.raw|markup\.underline\.link)\./, "string"],
  [/^constant\.numeric\./, "number"],
  [/^constant\.other\.color\./, "number"],
  [/^(constant\.language|support\.constant)\./, "literal"],
  [/^keyword\.other\.unit\./, "skip"],
  [/^keyword\.other\.definition\.ini/, "attr"],
  [/^keyword\.control\.directive\./, "meta"],
  [/^keyword\.operator\.(new|expression|sizeof|logical\.python|wordlike)/, "keyword"],
  [/^keyword\.operator\./, null],
  [/^keyword\.type\.[\w-]+\.\w+$/, "type"],
  [/^keyword\./, "keyword"],
  [/^storage\.type\.annotation\./, "meta"],
  [/^storage\.type\.(primitive|numeric|string|boolean|byte|rune|error|built-in)/, "type"],
  [/^storage\.type\.(generic\.)?java$/, "type"],
  [/^storage\./, "keyword"],
  [/^variable\.language\./, "keyword"],
  [/^entity\.name\.function\.decorator\./, "meta"],
  [/^entity\.name\.function\./, "title"],
  [/^entity\.name\.(type\.)?(namespace|package)\./, null],
  [/^entity\.name\.tag\.yaml/, "attr"],
  [/^entity\.name\.tag\.(css|scss)/, "selector-tag"],
  [/^(entity\.name\.tag|support\.class\.component)\./, "name"],
  [/^punctuation\.definition\.tag\./, "tag"],
  [/^entity\.name\.(type|class|struct|enum|union|trait|interface)\./, "type"],
  [/^entity\.other\.inherited-class\./, "type"],
  [/^punctuation\.definition\.lifetime\./, "type"],
  [/^entity\.other\.attribute-name\.(class|id|pseudo-class|pseudo-element)\.(css|scss)/, "selector-class"],
  [/^entity\.other\.attribute-name\./, "attr"],
  [/^support\.type\.property-name\./, "attr"],
  [/^(support\.type|support\.class)\./, "type"],
  [/^(support\.function|support\.variable)\./, "built_in"],
  [/^(variable\.other\.property|variable\.object\.property|variable\.other\.member)\./, "property"],
  [/^meta\.object-literal\.key\./, "property"],
  [/^(variable|punctuation\.definition\.variable|punctuation\.section\.bracket\.curly\.variable)\.([\w.-]*\.)?(shell|css|scss|php|powershell|makefile)$/, "variable"],
  [/^(meta\.attribute\.rust|meta\.shebang|meta\.preprocessor|meta\.declaration\.annotation)/, "meta"],
  [/^punctuation\.definition\.(annotation|decorator)\./, "meta"],
  [/^(meta\.diff\.|meta\.header\.|meta\.toc-list\.line-number\.)/, "meta"],
];

const ruleCache = new Map<string, string | null>();

/** What one scope name says: a class, null for "no class", "skip" to look further out. */
export function scopeRule(scope: string): string | null {
  let result = ruleCache.get(scope);
  if (result === undefined) {
    result = "skip";
    for (const [pattern, action] of scopeRules) {
      if (pattern.test(scope)) {
        result = action;
        break;
      }
    }
    ruleCache.set(scope, result);
  }
  return result;
}

/** The class of a token from its scopes, outermost first as the tokenizer lists them. */
export function scopeClass(scopes: readonly string[]): string | null {
  for (let index = scopes.length - 1; index >= 0; index--) {
    const result = scopeRule(scopes[index]);
    if (result !== "skip") return result;
  }
  return null;
}

/** HTML lines of code in a resolved language: runs of one class as `hljs-` spans. */
export function highlightToLines(code: string, language: string): string[] {
  let tokens: ThemedToken[][];
  try {
    // Scopes come from a second pass over each line; a time limit could cut one pass short and not the
    // other on a busy machine, so lines are tokenised without one.
    tokens = shiki().codeToTokens(code, { lang: language, theme: "scopes", includeExplanation: "scopeName", tokenizeTimeLimit: 0 }).tokens;
  } catch {
    // Code the grammar cannot take is shown plain rather than not at all.
    return splitCodeLines(code).map(escapeHtml);
  }
  return tokens.map((line) => {
    let out = "";
    let run = "";
    let runClass: string | null = null;
    const flush = () => {
      if (run) out += runClass ? `<span class="hljs-${runClass}">${escapeHtml(run)}</span>` : escapeHtml(run);
      run = "";
    };
    for (const token of line) {
      const pieces = token.explanation ?? [{ content: token.content, scopes: [] }];
      for (const piece of pieces) {
        const cls: string | null = /\S/.test(piece.content) ? scopeClass(piece.scopes.map((scope) => scope.scopeName)) : runClass;
        if (cls !== runClass) {
          flush();
          runClass = cls;
        }
        run += piece.content;
      }
    }
    flush();
    return out;
  });
}

/** The whole code as coloured HTML, or null when the language is unknown or its grammar not fetched yet. */
export function highlightCode(code: string, name: string | null | undefined): string | null {
  const language = resolveLanguage(name);
  return language ? highlightToLines(code, language).join("\n") : null;
}

/** HTML lines; escaped plain lines when the language is unknown or its grammar not fetched yet. */
export function highlightLines(lines: string[], name: string | null | undefined): string[] {
  const language = resolveLanguage(name);
  return language ? highlightToLines(lines.join("\n"), language) : lines.map(escapeHtml);
}

export { highlightLimit };
