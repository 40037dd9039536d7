// Patterns the build converted that the grammars cannot carry converted: one anchored at the start of
// the text or of the last match is handed to the converter in one of a few forms, rewritten for where
// each line is matched, so the build converts each form and a grammar module registers them here as it
// loads. The highlighter's engine looks a pattern up here before converting it.

/**
 * The JavaScript version the converted patterns are written for, in the build and in the page alike.
 * Left to itself the converter picks the newest the running engine takes, which differs between the
 * build's engine and the window's; ES2024 is taken by both.
 */
export const regexTarget = "ES2024";

/** Converted patterns by the text the tokenizer hands the engine; the engine adds those it converts itself. */
export const convertedPatterns = new Map<string, RegExp | Error>();

/** Registers a grammar module's converted forms of its anchored patterns. */
export function registerConvertedPatterns(forms: readonly (readonly [string, RegExp])[]): void {
  for (const [text, regex] of forms) convertedPatterns.set(text, regex);
}
