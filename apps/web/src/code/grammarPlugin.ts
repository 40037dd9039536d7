import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";
import { precompileGrammarModule } from "./grammarPrecompile";

/** The build's step that hands every grammar module to the page with its patterns converted. */
export function precompileGrammars(): Plugin {
  const registry = fileURLToPath(new URL("./convertedPatterns.ts", import.meta.url));
  return {
    name: "quorbelin-precompile-grammars",
    transform(code, id) {
      if (!/[\\/]@shikijs[\\/]langs[\\/]dist[\\/][^\\/]+\.mjs$/.test(id)) return null;
      return { code: precompileGrammarModule(code, registry), map: null };
    },
  };
}
