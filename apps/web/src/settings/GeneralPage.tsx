// The General section: the theme, the application icon, the default chat background, two behaviours of
// the chat and the desktop notifications.

import { useState } from "react";
import type { SettingsChange, UpdateSettings } from "../app/settings";
import type { Theme } from "../ipc/types";
import { errorText } from "../shared/format";
import { BackgroundPicker } from "./BackgroundPicker";
import { AlertLine, Segmented, SettingRow, SubHeading, Switch } from "./blocks";
import { logoFor, LogoPicture, logos } from "./logos";
import type { SettingsPageProps } from "./SettingsDialog";

const themes: { value: Theme; label: string }[] = [
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
  { value: "system", label: "System" },
];

/** Changes the settings, keeping the failure of the last change to show under the page. */
export function useSettingsChange(updateSettings: UpdateSettings): [string | null, (change: SettingsChange) => void] {
  const [error, setError] = useState<string | null>(null);
  const change = (next: SettingsChange) => {
    setError(null);
    updateSettings(next).catch((failure: unknown) => setError(errorText(failure)));
  };
  return [error, change];
}

export function GeneralPage({ settings, updateSettings }: SettingsPageProps) {
  const [error, change] = useSettingsChange(updateSettings);
  const chosenLogo = logoFor(settings.logo).id;
  return (
    <div className="flex flex-col">
      <SubHeading>Appearance</SubHeading>
      <SettingRow title="Theme" description="Light, dark, or follow the system setting">
        <Segmented label="Theme" value={settings.theme} options={themes} onChange={(theme) => change((current) => ({ ...current, theme }))} />
      </SettingRow>
      <div className="flex flex-col gap-2 border-b border-border py-2.5">
        <span className="font-semibold">App icon</span>
        <div role="radiogroup" aria-label="App icon" className="grid grid-cols-8 gap-2">
          {logos.map((logo) => (
            <button
              key={logo.id}
              type="button"
              role="radio"
              aria-checked={logo.id === chosenLogo}
              aria-label={logo.name}
              title={logo.name}
              className={`flex aspect-square items-center justify-center rounded-[var(--radius)] border p-1.5 ${logo.id === chosenLogo ? "border-accent bg-accent-soft" : "border-border hover:bg-hover"}`}
              onClick={() => change((current) => ({ ...current, logo: logo.id }))}
            >
              <LogoPicture logo={logo} size={36} />
            </button>
          ))}
        </div>
      </div>
      <div className="flex flex-col gap-2 border-b border-border py-2.5">
        <span className="font-semibold">Chat background</span>
        <BackgroundPicker
          label="Chat background"
          value={settings.chatBackground}
          onChange={(background) => background && change((current) => ({ ...current, chatBackground: background }))}
        />
      </div>
      <SubHeading>Chats</SubHeading>
      <SettingRow title="Click answers twice to send">
        <Switch label="Click answers twice to send" on={settings.confirmAnswers} onChange={(on) => change((current) => ({ ...current, confirmAnswers: on }))} />
      </SettingRow>
      <SettingRow title="Enter steers a running reply">
        <Switch label="Enter steers a running reply" on={settings.steerWhileWorking} onChange={(on) => change((current) => ({ ...current, steerWhileWorking: on }))} />
      </SettingRow>
      <SubHeading>Notifications</SubHeading>
      <SettingRow title="Goal completed" description="When a task meets its goal, while Quorbelin is not the focused window">
        <Switch
          label="Goal completed"
          on={settings.notifications.goalComplete}
          onChange={(on) => change((current) => ({ ...current, notifications: { ...current.notifications, goalComplete: on } }))}
        />
      </SettingRow>
      <SettingRow title="Task completed" description="When an agent finishes replying in a task without a running goal">
        <Switch
          label="Task completed"
          on={settings.notifications.taskComplete}
          onChange={(on) => change((current) => ({ ...current, notifications: { ...current.notifications, taskComplete: on } }))}
        />
      </SettingRow>
      <AlertLine text={error} />
    </div>
  );
}
