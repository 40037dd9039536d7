// The composer editor's extensions, in the order they are installed. Shared by the composer and by the
// tests that drive an editor without the page around it.

import type { Extensions } from "@tiptap/core";
import { TaskItem, TaskList } from "@tiptap/extension-list";
import Placeholder from "@tiptap/extension-placeholder";
import { TableKit } from "@tiptap/extension-table";
import { Markdown } from "@tiptap/markdown";
import StarterKit from "@tiptap/starter-kit";
import { AgentCommand, ChipKeys, ChipRules, GoalCommand, InlineImage, LeadingChips, Mention, SkillCommand, SlashCommand, type ChipChecks } from "./chips";
import { ComposerCodeBlock } from "./codeBlock";
import { MarkdownLine, TypedMarkdown } from "./markdownLine";

const noChecks: ChipChecks = { isCommand: () => false, isSkill: () => false, isAgent: () => false };

export function composerExtensions(checks: { current: ChipChecks } = { current: noChecks }): Extensions {
  return [
    // The person's Markdown stays text: headings, quotes and emphasis are only coloured (MarkdownLine).
    StarterKit.configure({
      link: false,
      codeBlock: false,
      blockquote: false,
      heading: false,
      bold: false,
      italic: false,
      strike: false,
      code: false,
      dropcursor: false,
      trailingNode: false,
    }),
    ComposerCodeBlock,
    TaskList,
    TaskItem.configure({ nested: true }),
    // Tables keep their cells as typed; resizing would only add widths the Markdown cannot carry.
    TableKit.configure({ table: { resizable: false } }),
    Placeholder.configure({ placeholder: "Reply or describe the next change…" }),
    Markdown,
    GoalCommand,
    SlashCommand,
    ChipKeys,
    SkillCommand,
    AgentCommand,
    InlineImage,
    MarkdownLine,
    ...TypedMarkdown,
    Mention,
    ChipRules.configure({ checks }),
    LeadingChips,
  ];
}
