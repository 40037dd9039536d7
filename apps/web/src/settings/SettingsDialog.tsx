// The settings dialog: a modal box over a dimmed window with the sections listed at the left and the
// chosen section's page at the right. Every page gets the same inputs from it.

import { useLayoutEffect, useRef, useState, type ComponentType, type KeyboardEvent } from "react";
import type { UpdateSettings } from "../app/settings";
import type { Settings } from "../ipc/types";
import { UpdatesPage } from "../updates/UpdatesPage";
import { Icon } from "../workspace/icons";
import { AgentsPage } from "./AgentsPage";
import { ClisPage } from "./ClisPage";
import { GeneralPage } from "./GeneralPage";
import { HooksPage } from "./HooksPage";
import { ImportsPage } from "./ImportsPage";
import { LoggingPage } from "./LoggingPage";
import { McpPage } from "./McpPage";
import { SettingsIcon } from "./icons";
import { PermissionsPage } from "./PermissionsPage";
import { ProjectsPage } from "./ProjectsPage";
import { ProvidersPage } from "./ProvidersPage";
import { ScheduledPage } from "./ScheduledPage";
import { firstSection, sectionGroups, sections, type PermissionsFocus, type SectionId } from "./sections";
import { ShortcutsPage } from "./ShortcutsPage";
import { SkillsPage } from "./SkillsPage";
import { TerminalPage } from "./TerminalPage";
import { TokensPage } from "./TokensPage";

export interface SettingsPageProps {
  settings: Settings;
  updateSettings: UpdateSettings;
  permissionsFocus: PermissionsFocus | null;
  section: SectionId;
  /** Reloads the threads after conversations were imported. */
  onImported: () => void;
}

const pages: Record<string, ComponentType<SettingsPageProps>> = {
  general: GeneralPage,
  shortcuts: ShortcutsPage,
  updates: UpdatesPage,
  providers: ProvidersPage,
  "custom-agents": AgentsPage,
  skills: SkillsPage,
  hooks: HooksPage,
  clis: ClisPage,
  mcp: McpPage,
  permissions: PermissionsPage,
  projects: ProjectsPage,
  scheduled: ScheduledPage,
  imports: ImportsPage,
  tokens: TokensPage,
  terminal: TerminalPage,
  logging: LoggingPage,
};

export interface SettingsDialogProps {
  settings: Settings;
  updateSettings: UpdateSettings;
  /** The section asked for when the dialog opened. */
  section: string | null;
  permissionsFocus: PermissionsFocus | null;
  onClose: () => void;
  onImported: () => void;
}

const tabbable = 'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

export function SettingsDialog({ settings, updateSettings, section, permissionsFocus, onClose, onImported }: SettingsDialogProps) {
  const [current, setCurrent] = useState<SectionId>(() => firstSection(section, permissionsFocus).id);
  const box = useRef<HTMLDivElement>(null);

  // The focus goes into the dialog; the controller puts it back where it was when the dialog closes.
  useLayoutEffect(() => {
    box.current?.querySelector<HTMLElement>('[aria-current="page"]')?.focus();
  }, []);

  const shown = sections.find((entry) => entry.id === current) ?? sections[0];
  const Page = pages[shown.id];

  // Keys pressed in the dialog stay in it (the workspace behind is inert), except Escape, which closes it
  // through the window's shortcuts. Tab goes round the dialog's controls.
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape") return;
    event.stopPropagation();
    if (event.key !== "Tab" || event.ctrlKey || event.altKey || event.metaKey) return;
    const controls = [...(box.current?.querySelectorAll<HTMLElement>(tabbable) ?? [])].filter((element) => element.offsetParent !== null || element === document.activeElement);
    if (controls.length === 0) return;
    const at = controls.indexOf(document.activeElement as HTMLElement);
    if (event.shiftKey && at <= 0) {
      event.preventDefault();
      controls.at(-1)!.focus();
    } else if (!event.shiftKey && (at === -1 || at === controls.length - 1)) {
      event.preventDefault();
      controls[0].focus();
    }
  };

  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-black/40" onMouseDown={(event) => event.target === event.currentTarget && onClose()}>
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label="Settings"
        tabIndex={-1}
        className="flex h-[min(680px,calc(100vh-48px))] w-[min(920px,calc(100vw-48px))] overflow-hidden rounded-[var(--radius-lg)] border border-border bg-editor text-fg shadow-[var(--shadow-popup)] outline-none"
        onKeyDown={onKeyDown}
      >
        <nav aria-label="Settings sections" className="flex w-[192px] shrink-0 flex-col gap-0.5 overflow-y-auto border-r border-border bg-panel p-2">
          {sectionGroups.map((group) => {
            const entries = sections.filter((entry) => entry.group === group);
            if (entries.length === 0) return null;
            return (
              <div key={group} className="flex flex-col gap-0.5 not-first:mt-3">
                <span className="px-2 pb-1 text-[length:var(--fs-xs)] text-fg-muted">{group}</span>
                {entries.map((entry) => (
                  <button
                    key={entry.id}
                    type="button"
                    aria-current={entry.id === shown.id ? "page" : undefined}
                    className={`flex h-8 items-center gap-2 rounded-[var(--radius)] px-2 text-left ${entry.id === shown.id ? "bg-selected text-fg" : "text-fg-muted hover:bg-hover"}`}
                    onClick={() => setCurrent(entry.id)}
                  >
                    <SettingsIcon name={entry.icon} size={18} />
                    {entry.label}
                  </button>
                ))}
              </div>
            );
          })}
        </nav>
        <div className="flex min-w-0 flex-1 flex-col">
          <header className="flex h-12 shrink-0 items-center gap-2 border-b border-border px-4">
            <h2 className="flex-1 text-[length:var(--fs-lg)] font-semibold">{shown.label}</h2>
            <button type="button" className="btn-icon" aria-label="Close" title="Close" onClick={onClose}>
              <Icon name="x" size={16} />
            </button>
          </header>
          <div role="region" aria-label={shown.label} tabIndex={0} className="min-h-0 flex-1 overflow-y-auto px-5 py-3 outline-none" data-settings-page={shown.id}>
            <Page
              key={shown.id}
              settings={settings}
              updateSettings={updateSettings}
              permissionsFocus={permissionsFocus}
              section={shown.id}
              onImported={onImported}
            />
          </div>
        </div>
      </div>
    </div>
  );
}
