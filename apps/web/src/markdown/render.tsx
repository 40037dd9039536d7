// Parsing one Markdown block into React elements: GitHub-flavoured Markdown, "$$" maths through KaTeX, the
// interface's own elements, and never raw HTML, images or links other than web and mail addresses.

import type { Element, Root } from "hast";
import { toJsxRuntime, type Components } from "hast-util-to-jsx-runtime";
import { toText } from "hast-util-to-text";
import type { ComponentProps, MouseEvent, ReactElement, ReactNode } from "react";
import { Fragment, jsx, jsxs } from "react/jsx-runtime";
import { defaultUrlTransform } from "react-markdown";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import remarkParse from "remark-parse";
import remarkRehype from "remark-rehype";
import { unified, type Processor } from "unified";
import { ArtifactFrame } from "../artifacts/ArtifactFrame";
import { CodeBlock } from "../artifacts/CodeBlock";
import { isArtifactLanguage } from "../artifacts/document";
import { commands } from "../ipc";
import { fenceTitle } from "./blocks";
import { mathPlugin } from "./math";
import { chips, lineBreakFix, texSource, wordAnimationStep, type WordAnimation } from "./steps";

/** Typed text keeps indented lines as text: a person's indentation is not a code block. */
function noIndentedCode(this: Processor) {
  const data = this.data() as { micromarkExtensions?: unknown[] };
  (data.micromarkExtensions ??= []).push({ disable: { null: ["codeIndented"] } });
}

export interface BlockOptions {
  typed: boolean;
  chips: boolean;
}

const processors = new Map<string, Processor<Root, Root, Root>>();

function processor({ typed, chips: withChips }: BlockOptions, animation: WordAnimation | null) {
  // Without the maths code (not loaded yet), maths stays as its source; a block that may hold maths
  // waits for the code instead (MarkdownView).
  const katex = mathPlugin();
  const key = `${typed}:${withChips}:${!!animation}:${!!katex}`;
  let made = processors.get(key);
  if (!made) {
    const base = unified().use(remarkParse).use(remarkGfm);
    const parsed = typed ? base.use(noIndentedCode) : base.use(remarkMath, { singleDollarTextMath: false });
    let rehype = parsed.use(remarkRehype) as unknown as Processor<Root, Root, Root>;
    rehype = withChips
      ? rehype.use(lineBreakFix).use(chips)
      : katex
        ? rehype.use(katex as never, { throwOnError: false, output: "htmlAndMathml" }).use(texSource).use(lineBreakFix)
        : rehype.use(lineBreakFix);
    if (animation)
      rehype = rehype.use(() => (tree: Root) => {
        if (currentAnimation) wordAnimationStep(currentAnimation)(tree);
      });
    made = rehype;
    processors.set(key, made);
  }
  return made;
}

// The animation step of the block being parsed; parsing is synchronous, so one slot is enough.
let currentAnimation: WordAnimation | null = null;

const openable = /^(https?|mailto):/i;

function Link({ href: raw, children }: { href?: string; children?: ReactNode }) {
  // react-markdown's own address check first (it empties unsafe schemes), then ours: web and mail only.
  const href = raw === undefined ? "" : defaultUrlTransform(raw);
  if (!href || !openable.test(href)) return <>{children}</>;
  const open = (event: MouseEvent) => {
    event.preventDefault();
    void commands.openUrl(href).catch(() => {});
  };
  return (
    <a href={href} title={href} className="text-accent underline" onClick={open}>
      {children}
    </a>
  );
}

function Pre({ node }: { node?: Element }) {
  const code = node?.children.find((child): child is Element => child.type === "element" && child.tagName === "code");
  if (!code) return null;
  const classes = Array.isArray(code.properties.className) ? code.properties.className.map(String) : [];
  const language = classes.map((name) => /^language-([\w+.-]+)$/.exec(name)?.[1]).find(Boolean) ?? "";
  if (language === "choices") return null;
  const meta = (code.data as { meta?: string } | undefined)?.meta ?? null;
  const text = toText(code, { whitespace: "pre" }).replace(/\n$/, "");
  if (isArtifactLanguage(language)) return <ArtifactFrame language={language} code={text} title={fenceTitle(meta)} />;
  return <CodeBlock language={language} code={text} title={fenceTitle(meta)} />;
}

const heading = (tag: "h3" | "h4" | "h5", depth: number, size: string) =>
  function Heading({ children }: { children?: ReactNode }) {
    const Tag = tag;
    return (
      <Tag data-depth={depth} className={`mt-3 mb-1.5 font-semibold ${size}`}>
        {children}
      </Tag>
    );
  };

const components: Partial<Components> = {
  h1: heading("h3", 1, "text-[length:var(--fs-lg)]"),
  h2: heading("h4", 2, "text-[length:var(--fs-md)]"),
  h3: heading("h5", 3, "text-[length:var(--fs-md)]"),
  h4: heading("h5", 4, "text-[length:var(--fs-md)]"),
  h5: heading("h5", 5, "text-[length:var(--fs-md)]"),
  h6: heading("h5", 6, "text-[length:var(--fs-md)]"),
  ul: ({ children }: ComponentProps<"ul">) => <ul className="mt-0 mb-2 list-disc pl-[22px]">{children}</ul>,
  ol: ({ children, start }: ComponentProps<"ol">) => (
    <ol start={start} className="mt-0 mb-2 list-decimal pl-[22px]">
      {children}
    </ol>
  ),
  blockquote: ({ children }: ComponentProps<"blockquote">) => (
    <blockquote className="my-2 border-l-2 border-border-strong pl-3 text-fg-muted">{children}</blockquote>
  ),
  hr: () => <hr className="my-3 border-border" />,
  table: ({ children }: ComponentProps<"table">) => (
    <div className="my-2 overflow-x-auto">
      <table className="border-collapse text-[length:var(--fs-sm)]">{children}</table>
    </div>
  ),
  th: ({ children, style }: ComponentProps<"th">) => (
    <th style={style} className="border border-border px-2 py-1 text-left font-semibold">
      {children}
    </th>
  ),
  td: ({ children, style }: ComponentProps<"td">) => (
    <td style={style} className="border border-border px-2 py-1">
      {children}
    </td>
  ),
  code: ({ children }: ComponentProps<"code">) => (
    <code className="rounded-[4px] bg-selected-muted px-[5px] font-mono text-[12px]">{children}</code>
  ),
  pre: Pre as Components["pre"],
  a: Link as Components["a"],
  img: ({ alt }: ComponentProps<"img">) => <span className="text-fg-muted">{alt || "Image"}</span>,
};

export interface RenderedBlock {
  element: ReactElement;
  /** Plain text for screen readers while words fade in; null when nothing fades. */
  spoken: string | null;
}

/** Parses one block; with `animateFrom`, words from that offset on fade in. */
export function renderBlock(text: string, options: BlockOptions, animateFrom: number | null): RenderedBlock {
  const animation: WordAnimation | null = animateFrom === null ? null : { start: animateFrom, plain: "", animated: false };
  const run = processor(options, animation);
  currentAnimation = animation;
  let tree: Root;
  try {
    tree = run.runSync(run.parse(text), text);
  } finally {
    currentAnimation = null;
  }
  const element = toJsxRuntime(tree, {
    Fragment,
    jsx,
    jsxs,
    components,
    passNode: true,
    ignoreInvalidStyle: true,
    stylePropertyNameCase: "dom",
  }) as ReactElement;
  return { element, spoken: animation?.animated ? animation.plain : null };
}
