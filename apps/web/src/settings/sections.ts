// The sections of the settings dialog, in their groups and order, and which one the dialog opens on.

import type { RuleScope } from "../ipc/types";

export type SectionId =
  | "general"
  | "shortcuts"
  | "updates"
  | "providers"
  | "mcp"
  | "custom-agents"
  | "skills"
  | "hooks"
  | "clis"
  | "permissions"
  | "tokens"
  | "projects"
  | "scheduled"
  | "imports"
  | "terminal"
  | "logging";

export type SectionGroup = "General" | "Agents" | "Projects" | "System";

export type SectionIcon =
  | "settings"
  | "keyboard"
  | "download"
  | "shield"
  | "folder"
  | "calendar"
  | "import"
  | "tokens"
  | "terminal"
  | "log"
  | "robot"
  | "sparkle"
  | "plug"
  | "cli";

export interface Section {
  group: SectionGroup;
  id: SectionId;
  label: string;
  icon: SectionIcon;
}

/** The scope and rule the Permissions page shows first, when the dialog was opened for a rule. */
export interface PermissionsFocus {
  scope: RuleScope;
  ruleId: string | null;
}

/** The sections whose pages exist, in the order the navigation lists them. */
export const sections: readonly Section[] = [
  { group: "General", id: "general", label: "General", icon: "settings" },
  { group: "General", id: "shortcuts", label: "Shortcuts", icon: "keyboard" },
  { group: "General", id: "updates", label: "Updates", icon: "download" },
  { group: "Agents", id: "providers", label: "Providers", icon: "plug" },
  { group: "Agents", id: "mcp", label: "MCP Servers", icon: "plug" },
  { group: "Agents", id: "custom-agents", label: "Agents", icon: "robot" },
  { group: "Agents", id: "skills", label: "Skills", icon: "sparkle" },
  { group: "Agents", id: "hooks", label: "Hooks", icon: "plug" },
  { group: "Agents", id: "clis", label: "CLIs", icon: "cli" },
  { group: "Agents", id: "permissions", label: "Permissions", icon: "shield" },
  { group: "Agents", id: "tokens", label: "AI Tokenomics", icon: "tokens" },
  { group: "Projects", id: "projects", label: "Projects", icon: "folder" },
  { group: "Projects", id: "scheduled", label: "Scheduled", icon: "calendar" },
  { group: "Projects", id: "imports", label: "Imports", icon: "import" },
  { group: "System", id: "terminal", label: "Terminal", icon: "terminal" },
  { group: "System", id: "logging", label: "Logging", icon: "log" },
];

export const sectionGroups: readonly SectionGroup[] = ["General", "Agents", "Projects", "System"];

/**
 * The section the dialog opens on: Permissions whenever a permissions focus is given, else the one asked
 * for, else General; a name that is no section gives the first.
 */
export function firstSection(asked: string | null | undefined, focus: PermissionsFocus | null | undefined): Section {
  const id = focus ? "permissions" : (asked ?? "general");
  return sections.find((section) => section.id === id) ?? sections[0];
}

/** Whether a menu inside the settings dialog is open: Escape then closes the menu only. */
export function settingsMenuOpen(): boolean {
  return document.querySelector('[role="dialog"][aria-label="Settings"] [role="menu"]') !== null;
}
