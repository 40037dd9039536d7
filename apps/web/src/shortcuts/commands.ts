// The named shortcut commands, the pages that group them, and their default keys.

export type ShortcutPage = "Main" | "Panel" | "Chat" | "Sidebar" | "Archive" | "Composer";

export const shortcutPages: readonly ShortcutPage[] = ["Main", "Panel", "Chat", "Sidebar", "Archive", "Composer"];

export interface ShortcutCommandInfo {
  id: string;
  page: ShortcutPage;
  title: string;
  description: string | null;
  /** Fixed commands keep their default keys whatever the person chooses. */
  fixed: boolean;
}

/** A key bound to a command where its condition holds; `key` is null for an unbound command. */
export interface ShortcutRule {
  key: string | null;
  command: string;
  when: string;
}

const command = (id: string, page: ShortcutPage, title: string, description: string | null, fixed = false): ShortcutCommandInfo => ({
  id,
  page,
  title,
  description,
  fixed,
});

export const shortcutCommands: readonly ShortcutCommandInfo[] = [
  command("palette.toggle", "Main", "Search", "Open or close search"),
  command("chat.new", "Main", "New chat or task", "A chat, or a task in the current project"),
  command("chat.newHere", "Main", "New task here", "In the selected chat's project or folder; a chat if none is selected"),
  command("settings.open", "Main", "Open settings", null),
  command("composer.focus", "Main", "Jump to the composer", "Outside a text field"),
  command("sidebar.toggle", "Main", "Toggle sidebar", "Closes the sidebar, or reopens its last view; outside a text field"),
  command("sidebar.showTasks", "Sidebar", "Show tasks", "Opens the sidebar on chats and tasks"),
  command("sidebar.showChanges", "Sidebar", "Show changes", "Opens the sidebar on the project's changes"),
  command("sidebar.showArchived", "Sidebar", "Show archived", "Opens the sidebar on archived chats and tasks"),
  command("terminal.toggle", "Panel", "Toggle terminal", "Opens the panel on the terminal, starting one if none is open"),
  command("terminal.new", "Panel", "New terminal", null),
  command("panel.toggle", "Panel", "Toggle panel", null),
  command("output.toggle", "Panel", "Toggle output", null),
  command("palette.close", "Main", "Close search", null, true),
  command("settings.close", "Main", "Close settings", null, true),
  command("canvas.close", "Main", "Close the file panel", null, true),
  command("transcript.selectAll", "Chat", "Select all", "Selects the text of the chat shown, once you click in it", true),
  command("transcript.clearSelection", "Chat", "Clear highlight", "Unselects highlighted chat text", true),
  command("transcript.quoteSelection", "Chat", "Quote in reply", "Adds highlighted chat text to the message box as a quote"),
  command("sidebar.selectAll", "Sidebar", "Select all", "Every chat and task shown, once you click in the list", true),
  command("sidebar.clearSelection", "Sidebar", "Clear selection", "Unselects the picked chats and tasks", true),
  command("workspace.closeChat", "Sidebar", "Remove selected", "The picked chats and tasks, and the open chat while the composer is not active"),
  command(
    "workspace.deleteChat",
    "Sidebar",
    "Delete",
    "The picked chats and tasks, or the open chat if none; deletes them in the archive. Outside a text field",
  ),
  command("sidebar.selectAllArchived", "Archive", "Select all", "Every archived chat, once you click in the list", true),
];

export const commandInfo: ReadonlyMap<string, ShortcutCommandInfo> = new Map(shortcutCommands.map((entry) => [entry.id, entry]));

const rule = (key: string, command: string, when = ""): ShortcutRule => ({ key, command, when });

/** Later rules win over earlier ones for the same key. */
export const defaultRules: readonly ShortcutRule[] = [
  rule("mod+k", "palette.toggle"),
  rule("mod+t", "chat.new"),
  rule("mod+n", "chat.newHere"),
  rule("mod+,", "settings.open"),
  rule("mod+`", "terminal.toggle"),
  rule("mod+shift+~", "terminal.new"),
  rule("mod+j", "panel.toggle"),
  rule("mod+shift+u", "output.toggle"),
  rule("tab", "composer.focus", "!textInputFocus && !controlFocus"),
  rule("space", "sidebar.toggle", "!textInputFocus && !controlFocus"),
  rule("mod+1", "sidebar.showTasks"),
  rule("mod+2", "sidebar.showChanges"),
  rule("mod+3", "sidebar.showArchived"),
  rule("mod+w", "workspace.closeChat"),
  rule("delete", "workspace.deleteChat", "!textInputFocus"),
  rule("mod+a", "transcript.selectAll", "transcriptFocus && !textInputFocus"),
  rule("mod+a", "sidebar.selectAll", "sidebarTreeFocus && !textInputFocus"),
  rule("mod+a", "sidebar.selectAllArchived", "archivedListFocus && !textInputFocus"),
  rule("escape", "sidebar.clearSelection", "hasSelection"),
  rule("escape", "canvas.close", "canvasOpen"),
  rule("escape", "transcript.clearSelection", "transcriptFocus && hasTextSelection"),
  rule("r", "transcript.quoteSelection", "transcriptFocus && hasTextSelection && !textInputFocus"),
  rule("escape", "settings.close", "settingsOpen"),
  rule("escape", "palette.close", "paletteOpen"),
];

/** The key a command has before the person changes it: that of its last default rule. */
export function defaultKey(id: string): string | null {
  return defaultRules.findLast((entry) => entry.command === id)?.key ?? null;
}
