// The bottom panel: its tabs (Terminal, Output and, while computer use is on, Screen), the tab's own
// controls, an error line, and the tab's content. It is a script chunk of its own, loaded by the workspace.

import { useEffect, useLayoutEffect, useState } from "react";
import type { UpdateSettings } from "../app/settings";
import type { Settings } from "../ipc/types";
import { Icon } from "../workspace/icons";
import type { PanelTab } from "../workspace/bottomPanel";
import { OutputBody, OutputControls, useOutput } from "./OutputTab";
import { ScreenBody } from "./ScreenTab";
import { TerminalBody, TerminalControls, useTerminals } from "./TerminalTab";
import { pageTerminals } from "./xterm";

export interface BottomPanelProps {
  tab: PanelTab;
  /** Opens the panel on a tab. */
  onTab: (tab: PanelTab) => void;
  onClose: () => void;
  settings: Settings;
  updateSettings: UpdateSettings;
  /** The current project's folder, where new terminals start. */
  cwd: string | null;
  newTerminal: number;
  focusTerminal: number;
}

const tabNames: Record<PanelTab, string> = { terminal: "Terminal", output: "Output", screen: "Screen" };

export function BottomPanel({ tab, onTab, onClose, settings, updateSettings, cwd, newTerminal, focusTerminal }: BottomPanelProps) {
  const [error, setError] = useState<string | null>(null);
  const terminals = useTerminals();
  const output = useOutput(tab === "output");
  // Before the terminal tab's effects run, so that its first terminal has the person's options.
  useLayoutEffect(() => pageTerminals.setSettings(settings.terminal), [settings.terminal]);
  // An error belongs to the tab it came from.
  useEffect(() => setError(null), [tab]);
  const tabs: PanelTab[] = settings.computerUse ? ["terminal", "output", "screen"] : ["terminal", "output"];
  const shownError = (tab === "terminal" ? terminals.error : null) ?? error;
  return (
    <section aria-label="Panel" tabIndex={-1} data-shortcut-context="panelFocus" className="flex h-full min-h-0 flex-col outline-none">
      <div className="flex h-8 shrink-0 items-center gap-1 border-b border-border px-2">
        <div role="tablist" aria-label="Panel views" className="flex h-full items-stretch gap-1">
          {tabs.map((name) => (
            <button
              key={name}
              type="button"
              role="tab"
              id={`panel-tab-${name}`}
              aria-selected={tab === name}
              aria-controls="panel-body"
              className={`border-b-2 px-2 text-[length:var(--fs-sm)] ${tab === name ? "border-accent text-fg" : "border-transparent text-fg-muted hover:text-fg"}`}
              onClick={() => onTab(name)}
            >
              {tabNames[name]}
            </button>
          ))}
        </div>
        <span className="flex-1" />
        {tab === "terminal" && <TerminalControls cwd={cwd} />}
        {tab === "output" && (
          <OutputControls
            channels={output.channels}
            chosen={output.chosen}
            onPick={output.pick}
            settings={settings}
            updateSettings={updateSettings}
            onError={setError}
          />
        )}
        <button type="button" className="btn-icon size-6" aria-label="Close panel" title="Close panel" onClick={onClose}>
          <Icon name="x" />
        </button>
      </div>
      {shownError !== null && (
        <div role="alert" className="shrink-0 border-b border-border px-3 py-1 text-[length:var(--fs-sm)] text-danger">
          {shownError}
        </div>
      )}
      <div id="panel-body" role="tabpanel" aria-labelledby={`panel-tab-${tab}`} className="min-h-0 flex-1">
        {tab === "terminal" && <TerminalBody cwd={cwd} newTerminal={newTerminal} focusTerminal={focusTerminal} onClose={onClose} />}
        {tab === "output" && <OutputBody channel={output.chosen?.id ?? null} />}
        {tab === "screen" && <ScreenBody computerUse={settings.computerUse} />}
      </div>
    </section>
  );
}

export default BottomPanel;
