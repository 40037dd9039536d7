// The composer's code block: a language button over the code that opens a filtered list of languages,
// and live colouring from the same highlighter as the transcript and the file viewer.

import CodeBlock from "@tiptap/extension-code-block";
import { NodeViewContent, NodeViewWrapper, ReactNodeViewRenderer, type ReactNodeViewProps } from "@tiptap/react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { Plugin } from "@tiptap/pm/state";
import { overHighlightLimit } from "../code/languages";
import { grammarFor } from "../code/grammars";
import { colouringFor, loadColouring, whenColouringLoads } from "../code/loader";
import { blockDecorationPlugin, redecorate, type Span, type Windowing } from "./decorations";

/** The languages the picker offers, in its order; null is plain text. */
export const pickerLanguages: readonly (string | null)[] = [
  null, "javascript", "typescript", "tsx", "jsx", "json", "markdown", "bash", "shell", "python", "rust", "go", "java", "kotlin",
  "swift", "c", "cpp", "csharp", "ruby", "php", "sql", "html", "css", "scss", "yaml", "toml", "xml", "diff", "dockerfile",
  "graphql", "lua", "make", "powershell", "plaintext",
];

export const languageText = (language: string | null) => language || "Plain text";

/** The offered languages whose text holds the filter, in any letter case. */
export function filterLanguages(filter: string): (string | null)[] {
  const wanted = filter.trim().toLowerCase();
  return pickerLanguages.filter((language) => languageText(language).toLowerCase().includes(wanted));
}

const entities: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', "#39": "'" };

/** The classes of highlighted HTML as spans over the characters of its text. */
export function htmlSpans(html: string): Span[] {
  const spans: Span[] = [];
  const open: { class: string; from: number }[] = [];
  let at = 0;
  const piece = /<span class="([^"]*)">|<\/span>|&(amp|lt|gt|quot|#39);|[^<&]+|[<&]/gu;
  for (let match = piece.exec(html); match; match = piece.exec(html)) {
    if (match[1] !== undefined) open.push({ class: match[1], from: at });
    else if (match[0] === "</span>") {
      const span = open.pop();
      if (span && at > span.from) spans.push({ from: span.from, to: at, class: span.class });
    } else at += match[2] !== undefined ? entities[match[2]].length : match[0].length;
  }
  return spans;
}

/**
 * The colouring of a code block's text, or none when its language is unknown or it is too long. Until the
 * highlighter and the language's grammar have loaded there is none either; asking for colouring starts
 * the load.
 */
export function codeSpans(code: string, language: string | null): Span[] | null {
  if (!language || !grammarFor(language)) return null;
  if (overHighlightLimit(code)) return null;
  const highlighter = colouringFor(language);
  if (!highlighter) {
    // Code the highlighter cannot be fetched for stays plain; the next code block asks again.
    loadColouring(language).catch((error: unknown) => console.warn("The code highlighter could not be loaded:", error));
    return null;
  }
  const html = highlighter.highlightCode(code, language);
  return html === null ? null : htmlSpans(html);
}

/**
 * Blocks longer than this are coloured only around the lines on screen: a few hundred coloured lines keep
 * typing anywhere in the draft as quick as in plain text, where a block coloured in full would not.
 */
export const codeWindowing: Windowing = { longLines: 200, margin: 60 };

export interface PickerPlace {
  left: number;
  top: number | null;
  bottom: number | null;
  maxHeight: number;
}

const pickerWidth = 192;
const pickerHeight = 270;
const edge = 8;

/** Where the picker goes: under the button, or over it when there is less room below and more above. */
export function placeLanguagePicker(button: { left: number; top: number; bottom: number }, view: { width: number; height: number }): PickerPlace {
  const below = view.height - button.bottom - 4 - edge;
  const above = button.top - 4 - edge;
  const up = below < pickerHeight && above > below;
  const left = Math.max(edge, Math.min(button.left, view.width - pickerWidth - edge));
  return up
    ? { left, top: null, bottom: view.height - button.top + 4, maxHeight: Math.min(pickerHeight, above) }
    : { left, top: button.bottom + 4, bottom: null, maxHeight: Math.min(pickerHeight, below) };
}

function LanguagePicker({
  anchor,
  current,
  onPick,
  onClose,
}: {
  anchor: HTMLElement;
  current: string | null;
  onPick: (language: string | null) => void;
  onClose: () => void;
}) {
  const [filter, setFilter] = useState("");
  const panel = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const measure = () => placeLanguagePicker(anchor.getBoundingClientRect(), { width: innerWidth, height: innerHeight });
  const [place, setPlace] = useState(measure);
  useLayoutEffect(() => {
    const update = () => setPlace(measure());
    window.addEventListener("resize", update);
    window.addEventListener("scroll", update, true);
    return () => {
      window.removeEventListener("resize", update);
      window.removeEventListener("scroll", update, true);
    };
  }, [anchor]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => input.current?.focus({ preventScroll: true }), []);
  useEffect(() => {
    const outside = (event: PointerEvent) => {
      const target = event.target as Node;
      if (!panel.current?.contains(target) && !anchor.contains(target)) onClose();
    };
    document.addEventListener("pointerdown", outside, true);
    return () => document.removeEventListener("pointerdown", outside, true);
  }, [anchor, onClose]);
  const shown = filterLanguages(filter);
  return createPortal(
    <div
      ref={panel}
      data-keeps-focus
      className="fixed z-50 flex w-48 flex-col rounded-[var(--radius)] border border-border bg-elevated p-1 shadow-[var(--shadow-popup)]"
      style={{ left: place.left, top: place.top ?? undefined, bottom: place.bottom ?? undefined, maxHeight: place.maxHeight }}
      onKeyDown={(event) => {
        if (event.key !== "Escape") return;
        event.preventDefault();
        event.stopPropagation();
        onClose();
      }}
    >
      <input
        ref={input}
        className="mb-1 rounded border border-border bg-input px-2 py-1 text-xs"
        placeholder="Filter languages"
        aria-label="Filter languages"
        value={filter}
        onChange={(event) => setFilter(event.target.value)}
      />
      <div role="listbox" aria-label="Languages" className="min-h-0 flex-1 overflow-y-auto">
        {shown.map((language) => (
          <div
            key={language ?? ""}
            role="option"
            aria-selected={language === current}
            className="cursor-pointer rounded px-2 py-1 font-mono text-xs hover:bg-hover aria-selected:bg-selected"
            onMouseDown={(event) => event.preventDefault()}
            onClick={() => onPick(language)}
          >
            {languageText(language)}
          </div>
        ))}
        {shown.length === 0 && <p className="px-2 py-1 text-xs text-fg-muted">No matching languages</p>}
      </div>
    </div>,
    document.body,
  );
}

function CodeBlockView({ node, updateAttributes, editor }: ReactNodeViewProps) {
  const language = (node.attrs.language as string | null) || null;
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const close = () => {
    setOpen(false);
    editor.commands.focus(undefined, { scrollIntoView: false });
  };
  return (
    <NodeViewWrapper className="composer-code-block my-1 rounded-[var(--radius)] border border-border bg-panel">
      <div contentEditable={false} className="flex px-2 pt-1">
        <button
          ref={button}
          type="button"
          className="rounded px-1 font-mono text-[12px] text-fg-muted hover:bg-hover"
          aria-label={`Code language: ${languageText(language)}`}
          aria-haspopup="listbox"
          aria-expanded={open}
          onClick={() => setOpen((was) => !was)}
        >
          {languageText(language)}
        </button>
      </div>
      {open && button.current && (
        <LanguagePicker
          anchor={button.current}
          current={language}
          onClose={close}
          onPick={(picked) => {
            updateAttributes({ language: picked });
            close();
          }}
        />
      )}
      <pre className="overflow-x-auto px-3 pb-2 font-mono text-[12px]">
        <NodeViewContent<"code"> as="code" className="hljs" />
      </pre>
    </NodeViewWrapper>
  );
}

/** The composer's code block: the language picker as its view, coloured as it is typed. */
export const ComposerCodeBlock = CodeBlock.extend({
  addNodeView() {
    return ReactNodeViewRenderer(CodeBlockView);
  },
  addKeyboardShortcuts() {
    return {
      ...this.parent?.(),
      // A new line stays inside the code rather than leaving the block.
      "Shift-Enter": ({ editor }) => editor.state.selection.$from.parent.type.name === this.name && editor.commands.insertContent("\n"),
    };
  },
  addProseMirrorPlugins() {
    const colouring = blockDecorationPlugin("codeColouring", (node) => {
      if (node.type.name !== "codeBlock") return null;
      const spans = codeSpans(node.textContent, (node.attrs.language as string | null) ?? null);
      return spans ? { spans } : null;
    }, codeWindowing);
    // Blocks shown plain while the highlighter or their grammar was loading are coloured as soon as it is there.
    const recolour = new Plugin({
      view: (view) => {
        const cancel = whenColouringLoads(() => {
          if (!view.isDestroyed) view.dispatch(redecorate(view.state.tr, colouring));
        });
        return { destroy: () => void cancel() };
      },
    });
    return [...(this.parent?.() ?? []), colouring, recolour];
  },
});
