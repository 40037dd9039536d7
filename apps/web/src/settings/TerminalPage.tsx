// The Terminal section: the shell the panel starts and its environment, the terminal's look, and how it
// behaves under the mouse and wheel.

import { useState } from "react";
import type { CursorStyle, DetectLocale, RightClickBehavior, TerminalSettings } from "../ipc/types";
import { defaultTerminalOptions } from "../shared/settings";
import { isApplePlatform } from "../shortcuts/keys";
import { Icon } from "../workspace/icons";
import { AlertLine, NumberField, Segmented, SettingRow, SubHeading, Switch, TextField } from "./blocks";
import { useSettingsChange } from "./GeneralPage";
import type { SettingsPageProps } from "./SettingsDialog";
import { newVariableName, renameVariable, type Env } from "./system";

const locales: { value: DetectLocale; label: string }[] = [
  { value: "auto", label: "Auto" },
  { value: "on", label: "On" },
  { value: "off", label: "Off" },
];
const cursors: { value: CursorStyle; label: string }[] = [
  { value: "block", label: "Block" },
  { value: "line", label: "Line" },
  { value: "underline", label: "Underline" },
];
const rightClicks: { value: RightClickBehavior; label: string }[] = [
  { value: "default", label: "Menu" },
  { value: "copyPaste", label: "Copy or paste" },
  { value: "paste", label: "Paste" },
  { value: "selectWord", label: "Select word" },
  { value: "nothing", label: "Nothing" },
];

function EnvironmentEditor({ env, onChange, onError }: { env: Env; onChange: (env: Env) => void; onError: (error: string | null) => void }) {
  return (
    <div className="flex flex-col gap-1.5 border-b border-border py-2.5">
      <div className="flex items-center gap-3">
        <div className="flex min-w-0 flex-1 flex-col">
          <span className="font-semibold">Environment variables</span>
          <span className="text-[length:var(--fs-sm)] text-fg-muted">{"Values can use ${env:NAME} and ${workspaceFolder}"}</span>
        </div>
        <button type="button" className="btn" onClick={() => onChange({ ...env, [newVariableName(env)]: "" })}>
          Add
        </button>
      </div>
      {Object.entries(env).map(([name, value]) => (
        <div key={name} className="flex items-center gap-2">
          <TextField
            label="Variable name"
            value={name}
            width={160}
            mono
            onSave={(text) => {
              const renamed = renameVariable(env, name, text);
              if ("error" in renamed) {
                onError(renamed.error);
                return;
              }
              onError(null);
              onChange(renamed.env);
            }}
          />
          <div className="min-w-0 flex-1">
            <TextField
              key={value === null ? "removed" : "set"}
              label={`${name} value`}
              value={value ?? ""}
              placeholder={value === null ? "Removed from the shell" : undefined}
              width="full"
              mono
              onSave={(text) => onChange({ ...env, [name]: text })}
            />
          </div>
          <button
            type="button"
            className={`btn shrink-0 ${value === null ? "border-accent bg-accent-soft" : ""}`}
            aria-pressed={value === null}
            title="Take this variable out of the shell's environment"
            onClick={() => onChange({ ...env, [name]: value === null ? "" : null })}
          >
            Remove from shell
          </button>
          <button
            type="button"
            className="btn-icon"
            aria-label={`Delete ${name}`}
            onClick={() => {
              const { [name]: _, ...rest } = env;
              onChange(rest);
            }}
          >
            <Icon name="trash" />
          </button>
        </div>
      ))}
    </div>
  );
}

export function TerminalPage({ settings, updateSettings }: SettingsPageProps) {
  const [changeError, change] = useSettingsChange(updateSettings);
  const [envError, setEnvError] = useState<string | null>(null);
  const terminal = settings.terminal;
  const set = (fields: Partial<TerminalSettings>) => change((current) => ({ ...current, terminal: { ...current.terminal, ...fields } }));
  const nonBlank = (key: "fontWeight" | "fontWeightBold") => (text: string) => {
    if (text.trim() !== "") set({ [key]: text.trim() });
  };
  return (
    <div className="flex flex-col">
      <SubHeading>Shell</SubHeading>
      <SettingRow title="Starting folder">
        <TextField label="Starting folder" value={terminal.cwd ?? ""} placeholder="Project folder" onSave={(text) => set({ cwd: text.trim() === "" ? null : text })} />
      </SettingRow>
      <SettingRow title="Inherit environment" description="Start from Quorbelin's environment">
        <Switch label="Inherit environment" on={terminal.inheritEnv} onChange={(inheritEnv) => set({ inheritEnv })} />
      </SettingRow>
      <SettingRow title="UTF-8 locale" description="Sets LANG; Auto only when it is not UTF-8">
        <Segmented label="UTF-8 locale" value={terminal.detectLocale} options={locales} onChange={(detectLocale) => set({ detectLocale })} />
      </SettingRow>
      <EnvironmentEditor env={terminal.env} onChange={(env) => set({ env: { ...env } })} onError={setEnvError} />
      <AlertLine text={envError} />

      <SubHeading>Appearance</SubHeading>
      <SettingRow title="Font">
        <TextField label="Font" value={terminal.fontFamily ?? ""} placeholder="App monospace font" onSave={(text) => set({ fontFamily: text.trim() === "" ? null : text })} />
      </SettingRow>
      <SettingRow title="Font size">
        <NumberField label="Font size" value={terminal.fontSize} min={6} max={100} onSave={(fontSize) => set({ fontSize })} />
      </SettingRow>
      <SettingRow title="Line height">
        <NumberField label="Line height" value={terminal.lineHeight} step={0.1} min={1} onSave={(lineHeight) => set({ lineHeight })} />
      </SettingRow>
      <SettingRow title="Letter spacing">
        <NumberField label="Letter spacing" value={terminal.letterSpacing} step={0.5} onSave={(letterSpacing) => set({ letterSpacing })} />
      </SettingRow>
      <SettingRow title="Font weight">
        <TextField label="Font weight" value={terminal.fontWeight} width={80} onSave={nonBlank("fontWeight")} />
      </SettingRow>
      <SettingRow title="Bold font weight">
        <TextField label="Bold font weight" value={terminal.fontWeightBold} width={80} onSave={nonBlank("fontWeightBold")} />
      </SettingRow>
      <SettingRow title="Cursor">
        <Segmented label="Cursor style" value={terminal.cursorStyle} options={cursors} onChange={(cursorStyle) => set({ cursorStyle })} />
      </SettingRow>
      {terminal.cursorStyle === "line" && (
        <SettingRow title="Cursor width">
          <NumberField label="Cursor width" value={terminal.cursorWidth} min={1} onSave={(cursorWidth) => set({ cursorWidth })} />
        </SettingRow>
      )}
      <SettingRow title="Cursor blinking">
        <Switch label="Cursor blinking" on={terminal.cursorBlinking} onChange={(cursorBlinking) => set({ cursorBlinking })} />
      </SettingRow>
      <SettingRow title="Minimum contrast ratio">
        <NumberField label="Minimum contrast ratio" value={terminal.minimumContrastRatio} step={0.5} min={1} max={21} onSave={(minimumContrastRatio) => set({ minimumContrastRatio })} />
      </SettingRow>
      <SettingRow title="Bold text in bright colors">
        <Switch label="Bold text in bright colors" on={terminal.drawBoldTextInBrightColors} onChange={(drawBoldTextInBrightColors) => set({ drawBoldTextInBrightColors })} />
      </SettingRow>

      <SubHeading>Behavior</SubHeading>
      <SettingRow title="Scrollback" description="Lines kept above the screen">
        <NumberField label="Scrollback" value={terminal.scrollback} min={0} onSave={(scrollback) => set({ scrollback })} />
      </SettingRow>
      <SettingRow title="Copy on selection">
        <Switch label="Copy on selection" on={terminal.copyOnSelection} onChange={(copyOnSelection) => set({ copyOnSelection })} />
      </SettingRow>
      <SettingRow title="Right click">
        <Segmented label="Right click" value={terminal.rightClickBehavior} options={rightClicks} onChange={(rightClickBehavior) => set({ rightClickBehavior })} />
      </SettingRow>
      <SettingRow title="Alt-click moves the cursor">
        <Switch label="Alt-click moves the cursor" on={terminal.altClickMovesCursor} onChange={(altClickMovesCursor) => set({ altClickMovesCursor })} />
      </SettingRow>
      {isApplePlatform() && (
        <SettingRow title="Option is Meta">
          <Switch label="Option is Meta" on={terminal.macOptionIsMeta} onChange={(macOptionIsMeta) => set({ macOptionIsMeta })} />
        </SettingRow>
      )}
      <SettingRow title="Smooth scrolling">
        <Switch label="Smooth scrolling" on={terminal.smoothScrolling} onChange={(smoothScrolling) => set({ smoothScrolling })} />
      </SettingRow>
      <SettingRow title="Scroll speed">
        <NumberField label="Scroll speed" value={terminal.mouseWheelScrollSensitivity} step={0.5} min={0.1} onSave={(mouseWheelScrollSensitivity) => set({ mouseWheelScrollSensitivity })} />
      </SettingRow>
      <SettingRow title="Fast scroll speed" description="While Alt is held">
        <NumberField label="Fast scroll speed" value={terminal.fastScrollSensitivity} step={0.5} min={0.1} onSave={(fastScrollSensitivity) => set({ fastScrollSensitivity })} />
      </SettingRow>
      <div className="pt-4">
        <button type="button" className="btn" onClick={() => set({ ...defaultTerminalOptions })}>
          Reset to defaults
        </button>
      </div>
      <AlertLine text={changeError} />
    </div>
  );
}
