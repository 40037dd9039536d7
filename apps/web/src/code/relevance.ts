// highlight.js's relevance score, which confirms an unclear guess of pasted code's language. Its core and
// each language's rules are fetched when a guess first needs them; nothing else uses highlight.js.

import hljs from "highlight.js/lib/core";

type HljsLanguage = Parameters<typeof hljs.registerLanguage>[1];
type LanguageModule = { default: HljsLanguage };

const scorers: Record<string, () => Promise<LanguageModule>> = {
  bash: () => import("highlight.js/lib/languages/bash"),
  c: () => import("highlight.js/lib/languages/c"),
  cpp: () => import("highlight.js/lib/languages/cpp"),
  csharp: () => import("highlight.js/lib/languages/csharp"),
  css: () => import("highlight.js/lib/languages/css"),
  diff: () => import("highlight.js/lib/languages/diff"),
  dockerfile: () => import("highlight.js/lib/languages/dockerfile"),
  go: () => import("highlight.js/lib/languages/go"),
  graphql: () => import("highlight.js/lib/languages/graphql"),
  ini: () => import("highlight.js/lib/languages/ini"),
  java: () => import("highlight.js/lib/languages/java"),
  javascript: () => import("highlight.js/lib/languages/javascript"),
  json: () => import("highlight.js/lib/languages/json"),
  kotlin: () => import("highlight.js/lib/languages/kotlin"),
  lua: () => import("highlight.js/lib/languages/lua"),
  makefile: () => import("highlight.js/lib/languages/makefile"),
  markdown: () => import("highlight.js/lib/languages/markdown"),
  php: () => import("highlight.js/lib/languages/php"),
  powershell: () => import("highlight.js/lib/languages/powershell"),
  python: () => import("highlight.js/lib/languages/python"),
  ruby: () => import("highlight.js/lib/languages/ruby"),
  rust: () => import("highlight.js/lib/languages/rust"),
  scss: () => import("highlight.js/lib/languages/scss"),
  shell: () => import("highlight.js/lib/languages/shell"),
  sql: () => import("highlight.js/lib/languages/sql"),
  swift: () => import("highlight.js/lib/languages/swift"),
  typescript: () => import("highlight.js/lib/languages/typescript"),
  xml: () => import("highlight.js/lib/languages/xml"),
  yaml: () => import("highlight.js/lib/languages/yaml"),
};

/** Languages whose rules hand parts of the code to other languages (embedded CSS, markup, scripts). */
const embeds: Record<string, string[]> = {
  javascript: ["css", "graphql", "xml"],
  typescript: ["css", "graphql", "xml"],
  xml: ["css", "javascript"],
  markdown: ["xml"],
  dockerfile: ["bash"],
  shell: ["bash"],
  yaml: ["ruby"],
};

/** A language and every language it hands code to, so that its score is the one it gives with all of them. */
function withEmbedded(language: string): string[] {
  const all = [language];
  for (let index = 0; index < all.length; index++) {
    for (const embedded of embeds[all[index]] ?? []) if (!all.includes(embedded)) all.push(embedded);
  }
  return all;
}

const registering = new Map<string, Promise<void>>();

function register(language: string): Promise<void> {
  let pending = registering.get(language);
  if (!pending) {
    pending = scorers[language]().then(
      (module) => hljs.registerLanguage(language, module.default),
      (error: unknown) => {
        registering.delete(language);
        throw error;
      },
    );
    registering.set(language, pending);
  }
  return pending;
}

/** highlight.js's relevance of code in a language; 0 for a language it does not know. */
export async function languageRelevance(code: string, language: string): Promise<number> {
  if (!Object.hasOwn(scorers, language)) return 0;
  await Promise.all(withEmbedded(language).map(register));
  return hljs.highlight(code, { language, ignoreIllegals: true }).relevance;
}
