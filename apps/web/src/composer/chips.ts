// The composer's chips: the goal command, an agent's slash commands, skills, custom agents and file
// mentions as inline atoms, each with a fixed Markdown form in the default symbols, so the agent
// receives plain text. Typed tokens become chips when a space follows them; Backspace or Delete next
// to a chip selects it first.

import { Extension, InputRule, Node, mergeAttributes, type Editor } from "@tiptap/core";
import type { Node as PMNode } from "@tiptap/pm/model";
import { NodeSelection, Plugin, TextSelection, type EditorState } from "@tiptap/pm/state";
import { markerToggle } from "./editing";
import { inlineImageMarkdown } from "./state";
import { currentSigils, defaultSigils } from "./sigils";

export interface ChipChecks {
  isCommand: (name: string) => boolean;
  isSkill: (name: string) => boolean;
  isAgent: (name: string) => boolean;
  /** Whether a project-relative path names a project file or folder; without it no file becomes a chip. */
  isFile?: (path: string) => boolean;
}

const chipClass = "chip";

function chipNode(name: string, attribute: string, kind: "goal" | "slash" | "skill" | "agent", show: (n: string) => string, markdown: (n: string) => string) {
  return Node.create({
    name,
    group: "inline",
    inline: true,
    atom: true,
    selectable: kind !== "goal",
    addAttributes: () => (kind === "goal" ? {} : { name: { default: "" } }),
    parseHTML: () => [{ tag: `span[${attribute}]`, getAttrs: (el) => (kind === "goal" ? {} : { name: (el as HTMLElement).getAttribute(attribute) ?? "" }) }],
    renderHTML: ({ node, HTMLAttributes }) => [
      "span",
      mergeAttributes(HTMLAttributes, { [attribute]: kind === "goal" ? "" : node.attrs.name, class: `${chipClass} chip-${kind}`, contenteditable: "false" }),
      show(node.attrs.name as string),
    ],
    renderText: ({ node }) => markdown(node.attrs.name as string),
    renderMarkdown: (node) => markdown((node.attrs?.name as string) ?? ""),
  });
}

export const GoalCommand = chipNode("goalCommand", "data-goal-command", "goal", () => "/goal", () => "/goal");
export const SlashCommand = chipNode("slashCommand", "data-slash-command", "slash", (n) => `/${n}`, (n) => `/${n}`);
export const SkillCommand = chipNode("skillCommand", "data-skill-command", "skill", (n) => `$${n}`, (n) => `$${n}`);
export const AgentCommand = chipNode("agentCommand", "data-agent-command", "agent", (n) => `&${n}`, (n) => `&${n}`);

export const Mention = Node.create({
  name: "mention",
  group: "inline",
  inline: true,
  atom: true,
  selectable: true,
  addAttributes: () => ({ id: { default: "" }, label: { default: null } }),
  parseHTML: () => [{ tag: "span[data-mention]", getAttrs: (el) => ({ id: (el as HTMLElement).getAttribute("data-mention") ?? "", label: (el as HTMLElement).textContent?.slice(1) ?? null }) }],
  renderHTML: ({ node, HTMLAttributes }) => [
    "span",
    mergeAttributes(HTMLAttributes, { "data-mention": node.attrs.id, class: `${chipClass} mention`, contenteditable: "false", title: node.attrs.id }),
    `${defaultSigils.files}${node.attrs.label ?? node.attrs.id}`,
  ],
  renderText: ({ node }) => `@${node.attrs.label ?? node.attrs.id}`,
  renderMarkdown: (node) => `@${(node.attrs?.label as string | null) ?? (node.attrs?.id as string)}`,
});

/** A picture in the text by its absolute path; any other image stays the Markdown text it was. */
export const InlineImage = Node.create({
  name: "inlineImage",
  group: "inline",
  inline: true,
  atom: true,
  selectable: true,
  addAttributes: () => ({ id: { default: "" }, label: { default: "" } }),
  parseHTML: () => [{ tag: "span[data-inline-image]", getAttrs: (el) => ({ id: (el as HTMLElement).getAttribute("data-inline-image") ?? "", label: (el as HTMLElement).textContent ?? "" }) }],
  renderHTML: ({ node, HTMLAttributes }) => [
    "span",
    mergeAttributes(HTMLAttributes, { "data-inline-image": node.attrs.id, class: `${chipClass} mention`, contenteditable: "false", title: node.attrs.id }),
    node.attrs.label as string,
  ],
  renderText: ({ node }) => node.attrs.label as string,
  markdownTokenName: "image",
  parseMarkdown: (token) => {
    const href = decodeURIComponent(String(token.href ?? "").replace(/%(?![0-9A-Fa-f]{2})/gu, "%25"));
    if (!href.startsWith("/")) return { type: "text", text: String(token.raw ?? "") };
    return { type: "inlineImage", attrs: { id: href, label: String(token.text ?? "") } };
  },
  renderMarkdown: (node) => inlineImageMarkdown(String(node.attrs?.label ?? ""), String(node.attrs?.id ?? "")),
});

const escape = (symbol: string) => symbol.replace(/[.*+?^${}()|[\]\\]/gu, "\\$&");
const slashName = "[A-Za-z][A-Za-z0-9]*(?:[-_:.][A-Za-z0-9]+)*";
const skillName = "[a-z][a-z0-9]*(?:[-_:][a-z0-9]+)*";
const agentName = "[A-Za-z][A-Za-z0-9]*(?:[-_][A-Za-z0-9]+)*";

/** Whether `from` is the very start of the document's text. */
const atDocumentStart = (state: EditorState, from: number) => from <= 1 && state.doc.firstChild?.isTextblock === true;

/** Turns "<symbol><name><space>" into a chip; the symbol is read from the store when the rule runs. */
export const ChipRules = Extension.create<{ checks: { current: ChipChecks } }>({
  name: "chipRules",
  addOptions: () => ({ checks: { current: { isCommand: () => false, isSkill: () => false, isAgent: () => false } } }),
  addInputRules() {
    const checks = this.options.checks;
    const rule = (kind: "commands" | "skills" | "agents", name: string) =>
      new InputRule({
        find: (text) => {
          const pattern = new RegExp(`(^|\\s)${escape(currentSigils()[kind])}(${name})\\s$`, "u");
          const match = pattern.exec(text);
          return match ? { index: match.index + match[1].length, text: match[0].slice(match[1].length), data: { token: match[2] } } : null;
        },
        handler: ({ state, range, match }) => {
          const token = (match.data as { token: string }).token;
          const { schema, tr } = state;
          let node;
          if (kind === "commands") {
            if (!atDocumentStart(state, range.from)) return null;
            if (token === "goal") node = schema.nodes.goalCommand.create();
            else if (checks.current.isCommand(token)) node = schema.nodes.slashCommand.create({ name: token });
          } else if (kind === "skills" && checks.current.isSkill(token)) node = schema.nodes.skillCommand.create({ name: token });
          else if (kind === "agents" && checks.current.isAgent(token)) node = schema.nodes.agentCommand.create({ name: token });
          if (!node) return null;
          tr.replaceWith(range.from, range.to, [node, schema.text(" ")]);
        },
      });
    return [rule("commands", slashName), rule("skills", skillName), rule("agents", agentName)];
  },
});

const leading = new Set(["goalCommand", "slashCommand"]);

/** Leading chips stay at the very start; anywhere else they turn back into their text. */
export const LeadingChips = Extension.create({
  name: "leadingChips",
  addProseMirrorPlugins: () => [createLeadingPlugin()],
});

function createLeadingPlugin() {
  return new Plugin({
    appendTransaction(transactions, _old, state) {
      if (!transactions.some((tr) => tr.docChanged)) return null;
      const misplaced: { pos: number; text: string; size: number }[] = [];
      state.doc.descendants((node, pos) => {
        if (leading.has(node.type.name) && pos !== 1)
          misplaced.push({ pos, size: node.nodeSize, text: node.type.name === "goalCommand" ? "/goal" : `/${node.attrs.name as string}` });
      });
      if (!misplaced.length) return null;
      const tr = state.tr;
      for (const chip of misplaced.reverse()) tr.replaceWith(chip.pos, chip.pos + chip.size, state.schema.text(chip.text));
      return tr;
    },
  });
}

const isChip = (name: string | undefined) => !!name && ["goalCommand", "slashCommand", "skillCommand", "agentCommand", "mention", "inlineImage"].includes(name);

/** The block text beside the selection, when the selection lies within one block outside code. */
function besideSelection(editor: Editor): { before: string; after: string } | null {
  const { $from, $to, from, to } = editor.state.selection;
  if ($from.parent.type.name === "codeBlock" || !$from.sameParent($to) || !$from.parent.isTextblock) return null;
  const start = $from.start();
  const text = $from.parent.textBetween(0, $from.parent.content.size, undefined, "\uFFFC");
  return { before: text.slice(Math.max(0, from - start - 3), from - start), after: text.slice(to - start, to - start + 3) };
}

/** Whether the selection is wrapped in a Markdown marker ("**", "*", "~~" or "`"). */
export function markerActive(editor: Editor, marker: string): boolean {
  const beside = besideSelection(editor);
  return !!beside && markerToggle(beside.before, beside.after, marker) === "remove";
}

/** Adds the marker around the selection, or removes it when the selection is wrapped in it already. */
export function toggleMarker(editor: Editor, marker: string): boolean {
  const beside = besideSelection(editor);
  if (!beside) return false;
  const { from, to } = editor.state.selection;
  const tr = editor.state.tr;
  if (markerToggle(beside.before, beside.after, marker) === "remove") {
    tr.delete(to, to + marker.length).delete(from - marker.length, from);
    tr.setSelection(TextSelection.create(tr.doc, from - marker.length, to - marker.length));
  } else {
    tr.insertText(marker, to).insertText(marker, from);
    tr.setSelection(TextSelection.create(tr.doc, from + marker.length, to + marker.length));
  }
  editor.view.dispatch(tr);
  return true;
}

/** Backspace after a chip, or Delete before one, selects it; the next press removes it. Marker shortcuts. */
export const ChipKeys = Extension.create({
  name: "chipKeys",
  priority: 1000,
  addKeyboardShortcuts() {
    const selectChip = (forward: boolean) => () => {
      const { state, view } = this.editor;
      const { selection } = state;
      if (!selection.empty) return false;
      const $pos = selection.$from;
      // The space a chip was made with goes on its own, rather than taking the chip back to text.
      if (!forward && $pos.nodeBefore?.isText && $pos.nodeBefore.text?.endsWith(" ") && isChip(state.doc.resolve($pos.pos - 1).nodeBefore?.type.name)) {
        view.dispatch(state.tr.delete($pos.pos - 1, $pos.pos));
        return true;
      }
      const node = forward ? $pos.nodeAfter : $pos.nodeBefore;
      if (!isChip(node?.type.name)) return false;
      const at = forward ? $pos.pos : $pos.pos - node!.nodeSize;
      view.dispatch(state.tr.setSelection(NodeSelection.create(state.doc, at)));
      return true;
    };
    const toggle = (marker: string) => () => toggleMarker(this.editor, marker);
    return {
      Backspace: selectChip(false),
      Delete: selectChip(true),
      "Mod-b": toggle("**"),
      "Mod-i": toggle("*"),
      "Mod-Shift-s": toggle("~~"),
      "Mod-e": toggle("`"),
    };
  },
});

/**
 * Turns typed tokens back into chips: used when the draft is set from outside (a recalled or restored
 * message) and when the lists of skills, agents, commands or files change. A token that ends at the
 * cursor is still being typed and is left alone; the change is not an undo step.
 */
export function restoreChips(editor: Editor, checks: ChipChecks): void {
  const { state } = editor;
  const sigils = currentSigils();
  const kinds = [
    ["commands", sigils.commands],
    ["skills", sigils.skills],
    ["agents", sigils.agents],
    ["files", sigils.files],
  ] as const;
  const pattern = new RegExp(`(^|\\s)(${kinds.map(([, symbol]) => escape(symbol)).join("|")})([^\\s\uFFFC]+)`, "gu");
  const cursor = state.selection.empty ? state.selection.from : -1;
  const { schema } = state;
  const found: { from: number; to: number; node: PMNode }[] = [];
  state.doc.descendants((block, pos) => {
    if (!block.isTextblock) return true;
    if (block.type.name === "codeBlock") return false;
    const text = block.textBetween(0, block.content.size, undefined, "\uFFFC");
    const start = pos + 1;
    for (const match of text.matchAll(pattern)) {
      const from = start + match.index + match[1].length;
      const to = from + match[2].length + match[3].length;
      if (to === cursor) continue;
      const kind = kinds.find(([, symbol]) => symbol === match[2])![0];
      const name = match[3];
      let node = null;
      if (kind === "commands") {
        if (from !== 1) continue;
        if (name === "goal") node = schema.nodes.goalCommand.create();
        else if (checks.isCommand(name)) node = schema.nodes.slashCommand.create({ name });
      } else if (kind === "skills" && checks.isSkill(name)) node = schema.nodes.skillCommand.create({ name });
      else if (kind === "agents" && checks.isAgent(name)) node = schema.nodes.agentCommand.create({ name });
      else if (kind === "files" && checks.isFile?.(name)) node = schema.nodes.mention.create({ id: name, label: name });
      if (node) found.push({ from, to, node });
    }
    return false;
  });
  if (!found.length) return;
  const tr = state.tr;
  for (const chip of found.reverse()) tr.replaceWith(chip.from, chip.to, chip.node);
  tr.setMeta("addToHistory", false);
  editor.view.dispatch(tr);
}
