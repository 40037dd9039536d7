// The code that renders maths, with KaTeX's rules: a chunk of its own, loaded the first time a block holds
// maths, so that neither holds back the first screen. KaTeX's rules come before the interface's own: the
// loader links them in the head, the interface's stylesheet is linked in the body.
import "../styles/katex.css";
import rehypeKatex from "rehype-katex";

export { rehypeKatex };
