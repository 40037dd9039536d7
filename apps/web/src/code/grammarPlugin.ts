import type { Plugin } from "vite";
import { precompileGrammarModule } from "./grammarPrecompile";

/** The build's step that hands every grammar module to the page with its patterns converted. */
export function precompileGrammars(): Plugin {
  return {
    name: "quorbelin-precompile-grammars",
    transform(code, id) {
      if (!/[\\/]@shikijs[\\/]langs[\\/]dist[\\/][^\\/]+\.mjs$/.test(id)) return null;
      return { code: precompileGrammarModule(code), map: null };
    },
  };
}
