// The composer's formatting buttons and its attach buttons.

import type { Editor } from "@tiptap/core";
import { useEditorState } from "@tiptap/react";
import { TIcon } from "../artifacts/icons";
import { open as openDialog } from "../shell";
import { Icon } from "../workspace/icons";
import { markerActive, toggleMarker } from "./chips";

const buttonClass =
  "flex h-8 w-8 items-center justify-center rounded text-[length:var(--fs-sm)] text-fg-muted hover:bg-hover disabled:opacity-40 aria-pressed:bg-selected aria-pressed:text-fg";

interface Format {
  label: string;
  icon: string;
  active: (editor: Editor) => boolean;
  toggle: (editor: Editor) => void;
}

const marker = (label: string, icon: string, text: string): Format => ({
  label,
  icon,
  active: (editor) => markerActive(editor, text),
  toggle: (editor) => void toggleMarker(editor, text),
});

const block = (label: string, icon: string, name: string, toggle: (editor: Editor) => void): Format => ({
  label,
  icon,
  active: (editor) => editor.isActive(name),
  toggle,
});

const formats: Format[] = [
  marker("Bold", "B", "**"),
  marker("Italic", "I", "*"),
  marker("Strikethrough", "S", "~~"),
  marker("Inline code", "`", "`"),
  block("Code block", "{}", "codeBlock", (editor) => editor.chain().focus().toggleCodeBlock().run()),
  block("Bullet list", "•", "bulletList", (editor) => editor.chain().focus().toggleBulletList().run()),
  block("Numbered list", "1.", "orderedList", (editor) => editor.chain().focus().toggleOrderedList().run()),
];

/** Buttons that write Markdown markers and toggle code blocks and lists, as the keyboard shortcuts do. */
export function FormattingToolbar({ editor }: { editor: Editor | null }) {
  const active = useEditorState({
    editor,
    selector: ({ editor: current }) => (current ? formats.map((format) => format.active(current)) : formats.map(() => false)),
    equalityFn: (a, b) => !!a && !!b && a.every((value, index) => value === b[index]),
  });
  return (
    <div role="toolbar" aria-label="Formatting" className="flex items-center">
      {formats.map((format, index) => (
        <button
          key={format.label}
          type="button"
          className={buttonClass}
          title={format.label}
          aria-label={format.label}
          aria-pressed={!!active?.[index]}
          disabled={!editor}
          onMouseDown={(event) => event.preventDefault()}
          onClick={() => editor && format.toggle(editor)}
        >
          <span aria-hidden className={index === 1 ? "italic" : index === 0 ? "font-bold" : index === 2 ? "line-through" : "font-mono text-xs"}>
            {format.icon}
          </span>
        </button>
      ))}
    </div>
  );
}

/** "Attach files" and "Attach folders": the desktop's open dialog, several choices allowed. */
export function AttachButtons({ disabled, onAttachPaths }: { disabled: boolean; onAttachPaths: (paths: string[]) => void }) {
  const pick = async (directory: boolean) => {
    const paths = await openDialog({ multiple: true, directory }).catch(() => null);
    if (paths?.length) onAttachPaths(paths.map(String));
  };
  return (
    <>
      {(
        [
          ["Attach files", <TIcon key="file" name="file" size={16} />, false],
          ["Attach folders", <Icon key="folder" name="folder" size={16} />, true],
        ] as const
      ).map(([label, icon, directory]) => (
        <button key={label} type="button" className={buttonClass} title={label} aria-label={label} disabled={disabled} onClick={() => void pick(directory)}>
          <span aria-hidden className="flex">
            {icon}
          </span>
        </button>
      ))}
    </>
  );
}
