// Which grammar colours a language name, and how to fetch it. Every grammar is a chunk of its own, so a
// conversation with code in one language fetches, parses and holds that language's grammar alone.

import type { LanguageRegistration } from "shiki/core";
import { languageAliases } from "./languages";

type GrammarModule = { default: LanguageRegistration[] };

/**
 * The grammar modules by the name they are fetched under. A module lists the grammars it includes before
 * its own grammar.
 */
export const grammarModules = {
  shellscript: () => import("@shikijs/langs/shellscript"),
  shellsession: () => import("@shikijs/langs/shellsession"),
  c: () => import("@shikijs/langs/c"),
  cpp: () => import("@shikijs/langs/cpp"),
  csharp: () => import("@shikijs/langs/csharp"),
  css: () => import("@shikijs/langs/css"),
  diff: () => import("@shikijs/langs/diff"),
  docker: () => import("@shikijs/langs/docker"),
  go: () => import("@shikijs/langs/go"),
  javascript: () => import("@shikijs/langs/javascript"),
  typescript: () => import("@shikijs/langs/typescript"),
  jsx: () => import("@shikijs/langs/jsx"),
  tsx: () => import("@shikijs/langs/tsx"),
  graphql: () => import("@shikijs/langs/graphql"),
  ini: () => import("@shikijs/langs/ini"),
  java: () => import("@shikijs/langs/java"),
  json: () => import("@shikijs/langs/json"),
  kotlin: () => import("@shikijs/langs/kotlin"),
  lua: () => import("@shikijs/langs/lua"),
  make: () => import("@shikijs/langs/make"),
  markdown: () => import("@shikijs/langs/markdown"),
  html: () => import("@shikijs/langs/html"),
  xml: () => import("@shikijs/langs/xml"),
  sql: () => import("@shikijs/langs/sql"),
  php: () => import("@shikijs/langs/php"),
  powershell: () => import("@shikijs/langs/powershell"),
  python: () => import("@shikijs/langs/python"),
  ruby: () => import("@shikijs/langs/ruby"),
  yaml: () => import("@shikijs/langs/yaml"),
  rust: () => import("@shikijs/langs/rust"),
  scss: () => import("@shikijs/langs/scss"),
  swift: () => import("@shikijs/langs/swift"),
} satisfies Record<string, () => Promise<GrammarModule>>;

export type GrammarModuleName = keyof typeof grammarModules;

/**
 * Every name a grammar answers to (its own name and its aliases, lower case) and the module it comes in.
 * Where two grammars claim a name, the earlier module in the list above has it.
 */
export const grammarNames: Readonly<Record<string, GrammarModuleName>> = {
  shellscript: "shellscript", bash: "shellscript", sh: "shellscript", shell: "shellscript", zsh: "shellscript",
  shellsession: "shellsession", console: "shellsession",
  c: "c",
  cpp: "cpp", "c++": "cpp",
  csharp: "csharp", "c#": "csharp", cs: "csharp",
  css: "css",
  diff: "diff",
  docker: "docker", dockerfile: "docker",
  go: "go",
  javascript: "javascript", js: "javascript", cjs: "javascript", mjs: "javascript",
  typescript: "typescript", ts: "typescript", cts: "typescript", mts: "typescript",
  jsx: "jsx",
  tsx: "tsx",
  graphql: "graphql", gql: "graphql",
  ini: "ini", properties: "ini",
  java: "java",
  json: "json",
  kotlin: "kotlin", kt: "kotlin", kts: "kotlin",
  lua: "lua",
  make: "make", makefile: "make",
  markdown: "markdown", md: "markdown",
  html: "html",
  xml: "xml",
  sql: "sql",
  php: "php",
  powershell: "powershell", ps: "powershell", ps1: "powershell", pwsh: "powershell",
  python: "python", py: "python",
  ruby: "ruby", rb: "ruby",
  yaml: "yaml", yml: "yaml",
  rust: "rust", rs: "rust",
  scss: "scss",
  swift: "swift",
};

/**
 * A language name as the highlighter takes it (extra aliases resolved, lower case) and the module of its
 * grammar; null for a name no grammar answers to.
 */
export function grammarFor(name: string | null | undefined): { language: string; module: GrammarModuleName } | null {
  if (!name || !/^[A-Za-z0-9+#._-]{1,24}$/.test(name)) return null;
  const lower = name.toLowerCase();
  const language = languageAliases[lower] ?? lower;
  const module = Object.hasOwn(grammarNames, language) ? grammarNames[language] : undefined;
  return module ? { language, module } : null;
}
