// The message box under the transcript: a rich-text editor whose Markdown is the draft, the draft's
// attachments, and the controls that send, steer, queue and stop.

import type { Editor } from "@tiptap/core";
import { NodeSelection } from "@tiptap/pm/state";
import type { EditorProps } from "@tiptap/pm/view";
import { EditorContent, useEditor } from "@tiptap/react";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { AttachmentChip } from "./Attachments";
import { AttachButtons, FormattingToolbar } from "./Toolbar";
import { restoreChips, type ChipChecks } from "./chips";
import { composerExtensions } from "./extensions";
import { useComposerFocus } from "./focus";
import { recall, type HistoryEntry } from "./editing";
import { continueList } from "./lists";
import { pasteIntoComposer } from "./paste";
import { currentSigils } from "./sigils";
import { useComposerInsertion, type DropSlot, type QuoteSlot } from "./insertion";
import { CommandMenuView, FileMenuView } from "./Menus";
import { useCommandMenu, useFileMentions } from "./menuHooks";
import type { AgentKind, Attachment, ProviderSlashCommand } from "../ipc/types";
import {
  composerKey,
  defaultSendMode,
  draftLimit,
  overLimitText,
  sendButtonState,
  submitQueueFlag,
  type SendMode,
} from "./state";

export interface ComposerProps {
  draft: string;
  onChange: (markdown: string) => void;
  onSubmit: (queue: boolean) => void;
  attachments: readonly Attachment[];
  onRemoveAttachment: (path: string) => void;
  /** Paths the person chose in the open dialog, to become attachments. */
  onAttachPaths: (paths: string[]) => void;
  /** The chat's custom agent; the formatting buttons need more room beside its picker. */
  role?: string | null;
  working: boolean;
  backgroundRunning: boolean;
  sending: boolean;
  compacting: boolean;
  disabled: boolean;
  /** Another strip asks for the person's answer first (a question or a reply choice). */
  deferFocus?: boolean;
  error: string | null;
  goalActive: boolean;
  steerWhileWorking: boolean;
  canSteerQueued: boolean;
  editingQueued: boolean;
  canQueueFollowUp: boolean;
  onSteerQueued: () => void;
  onEditLatestQueued: () => void;
  onStop: () => void;
  /** The chat's agent, project and the agent's own slash commands, for the suggestion menus and chips. */
  agentKind: AgentKind;
  projectId: string | null;
  slashCommands?: readonly ProviderSlashCommand[];
  /** Opens a mentioned file in the file panel (Enter on its chip); absent in a chat without a project. */
  onOpenFile?: (path: string) => void;
  /** The project's files ("list_files"), for file mentions. */
  projectFiles?: readonly string[];
  /** A command picked from the menu with the mouse; true when the chat carried it out itself. */
  onSelectSlashCommand?: (name: string) => boolean;
  /** The person's earlier messages, oldest first, for ArrowUp and ArrowDown. */
  history?: readonly HistoryEntry[];
  /** The pickers at the start of the toolbar (model, effort, compaction, access). */
  controls?: React.ReactNode;
  /** Filled with the editor's inserter of mentions at a point, for dropped and pasted files. */
  dropSlot?: DropSlot;
  /** Filled with the editor's way to add quoted lines. */
  quoteSlot?: QuoteSlot;
}

/** Whether the text before the cursor ends with a symbol's token and one white-space character. */
function tokenJustEnded(editor: Editor): boolean {
  const { selection } = editor.state;
  if (!selection.empty || selection.$from.parent.type.name === "codeBlock") return false;
  const $from = selection.$from;
  const before = $from.parent.textBetween(Math.max(0, $from.parentOffset - 200), $from.parentOffset, undefined, "\uFFFC");
  if (!/\s$/u.test(before)) return false;
  const symbols = Object.values(currentSigils());
  const token = /(?:^|\s)(\S+)\s$/u.exec(before)?.[1];
  return !!token && symbols.some((symbol) => token.startsWith(symbol));
}

const noFiles: readonly string[] = [];
const noCommands: readonly ProviderSlashCommand[] = [];
const notCarriedOut = () => false;

/** The composer's own width, which decides whether the formatting buttons fit. */
function useWidth(element: React.RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const target = element.current;
    if (!target) return;
    setWidth(target.getBoundingClientRect().width);
    const observer = new ResizeObserver(() => setWidth(target.getBoundingClientRect().width));
    observer.observe(target);
    return () => observer.disconnect();
  }, [element]);
  return width;
}

export const Composer = memo(function Composer(props: ComposerProps) {
  const { draft, working, goalActive, steerWhileWorking } = props;
  const defaultMode = defaultSendMode(goalActive, steerWhileWorking);
  const [mode, setMode] = useState<SendMode>(defaultMode);
  const [menuOpen, setMenuOpen] = useState(false);
  const latest = useRef(props);
  latest.current = props;
  const reported = useRef<string | null>(null);
  // What the editor reported since the page last showed its latest draft. A render can lag behind the
  // typing (updates from key handlers are drawn before those from typed text), and a draft it carries
  // that the editor itself reported is not a change from outside: taking it would throw away what was
  // typed since, and the chips with it.
  const unseen = useRef(new Set<string>());
  const recalled = useRef<string | null>(null);
  const files = useFileMentions(props.projectFiles ?? noFiles);
  const menu = useCommandMenu(
    props.agentKind,
    props.projectId,
    props.slashCommands ?? noCommands,
    (markdown) => latest.current.onChange(markdown),
    (name) => (latest.current.onSelectSlashCommand ?? notCarriedOut)(name),
  );
  const menuRef = useRef(menu);
  menuRef.current = menu;
  const filesRef = useRef(files);
  filesRef.current = files;
  // Names typed after a symbol become chips only when they name a known command, skill, agent or file.
  const chipChecks = useMemo(
    (): ChipChecks => ({
      isCommand: (name) => menu.agentCommandNames.current.has(name),
      isSkill: (name) => menu.skills.some((skill) => skill.name === name),
      isAgent: (name) => menu.customAgents.some((agent) => agent.name === name),
      isFile: files.hasFile,
    }),
    [menu.agentCommandNames, menu.skills, menu.customAgents, files.hasFile, props.agentKind, props.slashCommands], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const checks = useRef<ChipChecks>(chipChecks);
  checks.current = chipChecks;
  const editorRef = useRef<Editor | null>(null);
  const modeRef = useRef(mode);
  modeRef.current = mode;

  useEffect(() => {
    setMode(defaultMode);
    setMenuOpen(false);
  }, [working, goalActive, defaultMode]);

  const submit = (reversed: boolean) => {
    const p = latest.current;
    if (p.draft.length > draftLimit) return;
    const queue = submitQueueFlag({
      working: p.working,
      mode: modeRef.current,
      reversed,
      sending: p.sending,
      compacting: p.compacting,
      editingQueued: p.editingQueued,
      canQueueFollowUp: p.canQueueFollowUp,
    });
    if (queue === null) return;
    p.onSubmit(queue);
    setMode(defaultSendMode(p.goalActive, p.steerWhileWorking));
    setMenuOpen(false);
  };
  const submitRef = useRef(submit);
  submitRef.current = submit;

  // The editor's options stay the same objects from render to render: options that differ make the
  // editor reset its view on every render, and a reset while keys are arriving can read two typed
  // characters as one change, so a chip's space or a rule's trigger goes unseen.
  const initialDraft = useRef(draft).current;
  const extensions = useMemo(() => composerExtensions(checks), []); // eslint-disable-line react-hooks/exhaustive-deps
  const editorProps = useMemo((): EditorProps => ({
      attributes: { class: "composer-editor max-h-80 min-h-6 overflow-y-auto outline-none", "aria-label": "Message", role: "textbox" },
      // Pictures, files and long texts were taken by the chat view before the paste got here.
      handlePaste: (view, event) =>
        pasteIntoComposer(view, event, (markdown) => {
          const current = editorRef.current;
          if (current && !current.isDestroyed) current.commands.insertContent(markdown, { contentType: "markdown" });
        }),
      handleKeyDown: (view, event): boolean => {
        const p = latest.current;
        const action = composerKey({
          key: event.key,
          ctrl: event.ctrlKey,
          meta: event.metaKey,
          shift: event.shiftKey,
          alt: event.altKey,
          composing: event.isComposing || view.composing,
          draftBlank: p.draft.trim() === "",
          overLimit: p.draft.length > draftLimit,
          working: p.working,
          canSteerQueued: p.canSteerQueued,
        });
        if (event.isComposing || view.composing) return false;
        const current = editorRef.current;
        if (action.do !== "steerQueued" && current) {
          // The menus come first: the file menu owns its keys while open, the command menu may take one.
          if (filesRef.current.ownsKey(event)) return filesRef.current.handleKey(event);
          if (menuRef.current.handleKey(current, event)) return true;
        }
        if (action.do === "none" && !menuRef.current.isOpen() && (event.key === "ArrowUp" || event.key === "ArrowDown") && !event.shiftKey && !event.altKey && !event.ctrlKey && !event.metaKey) {
          const { selection, doc } = view.state;
          const first = event.key === "ArrowUp" ? selection.$from.index(0) === 0 : selection.$from.index(0) === doc.childCount - 1;
          if (selection.empty && first && p.attachments.length === 0 && p.history?.length) {
            const next = recall(event.key, p.history, p.draft, recalled.current);
            if (next) {
              recalled.current = next.recalled;
              p.onChange(next.text);
              return true;
            }
          }
        }
        // Enter on a whole file mention opens the file; a folder mention has nothing to show.
        if (event.key === "Enter" && !event.shiftKey && !event.ctrlKey && !event.metaKey && !event.altKey && p.onOpenFile) {
          const { selection } = view.state;
          const mention = selection instanceof NodeSelection && selection.node.type.name === "mention" ? String(selection.node.attrs.id ?? "") : "";
          if (mention && !mention.endsWith("/")) {
            p.onOpenFile(mention);
            return true;
          }
        }
        switch (action.do) {
          case "none":
            // Shift+Enter in a list starts the next item (or leaves the list from an empty one).
            if (event.key === "Enter" && event.shiftKey && !event.ctrlKey && !event.metaKey && !event.altKey && editorRef.current)
              return continueList(editorRef.current);
            return false;
          case "steerQueued":
            p.onSteerQueued();
            return true;
          case "editLatest":
            p.onEditLatestQueued();
            return true;
          case "blur":
            view.dom.blur();
            return true;
          case "submit":
            submitRef.current(action.reversed);
            return true;
          case "swallow":
            return true;
        }
      },
    }), []); // eslint-disable-line react-hooks/exhaustive-deps

  const editor = useEditor({
    extensions,
    content: initialDraft,
    contentType: "markdown",
    editorProps,
    onUpdate: ({ editor: changed }) => {
      const markdown = changed.getMarkdown();
      reported.current = markdown;
      unseen.current.add(markdown);
      if (unseen.current.size > 256) unseen.current.delete(unseen.current.values().next().value!);
      latest.current.onChange(markdown);
      menuRef.current.draftChanged(changed);
      filesRef.current.suggestion(changed);
      // A token just ended by white space becomes its chip even when the browser handed the editor the
      // space together with other typed text, which the typing rules never see.
      if (tokenJustEnded(changed)) queueMicrotask(() => !changed.isDestroyed && restoreChips(changed, checks.current));
    },
    onSelectionUpdate: ({ editor: changed }) => {
      menuRef.current.selectionChanged(changed);
      filesRef.current.suggestion(changed);
    },
  });

  editorRef.current = editor;

  // The person's text reaches the agent as typed: no entity encoding, no backslashes before "*" or "[".
  useEffect(() => {
    const manager = editor?.markdown as unknown as { encodeTextForMarkdown?: (text: string) => string } | undefined;
    if (manager) manager.encodeTextForMarkdown = (text: string) => text;
  }, [editor]);

  // A draft changed from outside (a restored message, a cleared send) replaces the editor's content.
  // The Markdown the editor reported last is the draft it shows, so typing costs no second serialisation.
  useEffect(() => {
    if (!editor || editor.isDestroyed) return;
    if (draft === reported.current) return void unseen.current.clear();
    if (unseen.current.has(draft)) return;
    unseen.current.clear();
    reported.current = draft;
    if (editor.getMarkdown() === draft) return;
    editor.commands.setContent(draft, { contentType: "markdown", emitUpdate: false });
    restoreChips(editor, checks.current);
    if (editor.isFocused) editor.commands.focus("end");
  }, [editor, draft]);

  // New names of skills, agents, commands or files may make chips of tokens already typed.
  useEffect(() => {
    if (editor && !editor.isDestroyed) restoreChips(editor, checks.current);
  }, [editor, chipChecks]);

  const deferFocus = props.deferFocus ?? false;
  useComposerFocus(editor, { deferFocus, disabled: props.disabled, sending: props.sending, working });


  const overLimit = overLimitText(draft.length);
  const empty = draft.trim() === "" && props.attachments.length === 0;
  const button = sendButtonState({
    working,
    editingQueued: props.editingQueued,
    sending: props.sending,
    compacting: props.compacting,
    disabled: props.disabled,
    empty,
    overLimit: overLimit !== null,
    canQueueFollowUp: props.canQueueFollowUp,
    mode,
  });
  const box = useRef<HTMLDivElement>(null);
  const width = useWidth(box);
  useComposerInsertion(editor, box, props.dropSlot, props.quoteSlot);
  const focus = (event: React.MouseEvent) => {
    if (event.target !== event.currentTarget) return;
    event.preventDefault();
    editor?.commands.focus();
  };

  return (
    <div
      ref={box}
      data-testid="composer"
      onMouseDown={focus}
      className={`flex flex-col gap-2 rounded-xl border px-3 pt-3.5 pb-2.5 ${
        goalActive ? "goal-border" : props.disabled ? "border-border-strong" : "border-border-strong focus-within:border-accent"
      }`}
    >
      {menu.menuOpen && editor && (
        <CommandMenuView
          kind={menu.kind}
          matches={menu.matches}
          active={menu.activeCommand}
          typed={menu.token?.raw[0] ?? "/"}
          optionRef={menu.optionRef}
          onSelect={(name) => menu.select(editor, name)}
        />
      )}
      {files.menu && <FileMenuView items={files.menu.items} active={files.menu.active} onPick={files.pick} />}
      {props.attachments.length > 0 && (
        <div className="flex flex-wrap gap-1.5">
          {props.attachments.map((attachment) => (
            <AttachmentChip key={attachment.path} attachment={attachment} onRemove={() => props.onRemoveAttachment(attachment.path)} />
          ))}
        </div>
      )}
      <EditorContent editor={editor} />
      <div role="toolbar" aria-label="Composer controls" className="flex items-center gap-2">
        {props.controls}
        <div className="flex-1" />
        {width >= (props.role ? 780 : 640) && <FormattingToolbar editor={editor} />}
        <AttachButtons disabled={props.disabled || props.sending} onAttachPaths={props.onAttachPaths} />
        {(working || props.backgroundRunning) && (
          <button
            type="button"
            className="rounded bg-danger px-2 py-1 text-sm text-white"
            aria-label={working ? "Stop" : "Stop background commands"}
            title={working ? "Stop (Esc Esc)" : "Stop background commands"}
            onClick={props.onStop}
          >
            ■
          </button>
        )}
        {!(working && empty) && (
          <div className="relative flex">
            <button
              type="button"
              data-testid="send-button"
              className="rounded-l bg-accent px-3 py-1 text-sm text-on-accent disabled:opacity-50"
              disabled={!button.enabled}
              onClick={() => submit(false)}
            >
              {props.sending ? "Sending…" : button.label}
            </button>
            {working && !props.editingQueued && (
              <button type="button" aria-label="Send mode" aria-haspopup="menu" className="rounded-r bg-accent px-1 text-on-accent" onClick={() => setMenuOpen((open) => !open)}>
                ▾
              </button>
            )}
            {menuOpen && (
              <div role="menu" className="absolute right-0 bottom-full mb-1 w-40 rounded border border-border bg-elevated p-1 shadow">
                {(["steer", "queue"] as const).map((choice) => (
                  <button
                    key={choice}
                    role="menuitemradio"
                    aria-checked={mode === choice}
                    type="button"
                    className="block w-full rounded px-2 py-1 text-left text-sm hover:bg-hover"
                    onClick={() => {
                      setMode(choice);
                      setMenuOpen(false);
                    }}
                  >
                    {choice === "steer" ? "Steer the reply" : "Queue a follow-up"}
                  </button>
                ))}
              </div>
            )}
          </div>
        )}
      </div>
      {props.error && (
        <p role="alert" className="text-xs text-danger">
          {props.error}
        </p>
      )}
      {overLimit && (
        <p role="alert" className="text-xs text-danger" data-testid="over-limit">
          {overLimit}
        </p>
      )}
    </div>
  );
});
