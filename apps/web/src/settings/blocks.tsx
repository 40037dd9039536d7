// The small controls every settings page is built from, so that the pages look and behave alike.

import { useEffect, useState, type CSSProperties, type ReactNode } from "react";

export { IntervalStepper, intervalText } from "./IntervalStepper";

export const inputClass = "input w-full text-[length:var(--fs-sm)]";
export const textAreaClass = "input min-h-[70px] w-full resize-y py-1.5 text-[length:var(--fs-sm)]";

export function SettingRow({ title, description, children }: { title: string; description?: string; children?: ReactNode }) {
  return (
    <div role="group" aria-label={title} className="flex items-center gap-4 border-b border-border py-2.5">
      <div className="flex min-w-0 flex-1 flex-col">
        <span className="font-semibold">{title}</span>
        {description && <span className="text-[length:var(--fs-sm)] text-fg-muted">{description}</span>}
      </div>
      {children !== undefined && <div className="flex shrink-0 items-center gap-2">{children}</div>}
    </div>
  );
}

export function SubHeading({ children }: { children: ReactNode }) {
  return <h3 className="mt-4 mb-1 text-[length:var(--fs-sm)] font-medium text-fg-subtle first:mt-0">{children}</h3>;
}

export function Switch({ label, on, onChange, disabled }: { label: string; on: boolean; onChange: (on: boolean) => void; disabled?: boolean }) {
  return <button type="button" role="switch" className="toggle" aria-label={label} aria-checked={on} disabled={disabled} onClick={() => onChange(!on)} />;
}

export interface Choice<T extends string> {
  value: T;
  label: string;
}

export function Segmented<T extends string>({ label, value, options, onChange }: { label: string; value: T; options: readonly Choice<T>[]; onChange: (value: T) => void }) {
  return (
    <div role="radiogroup" aria-label={label} className="flex overflow-hidden rounded-[var(--radius)] border border-border">
      {options.map((option) => (
        <button
          key={option.value}
          type="button"
          role="radio"
          aria-checked={option.value === value}
          className={`h-6 px-2.5 text-[length:var(--fs-sm)] whitespace-nowrap not-first:border-l not-first:border-border ${option.value === value ? "bg-selected text-fg" : "text-fg-muted hover:bg-hover"}`}
          onClick={() => onChange(option.value)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}

interface TextFieldProps {
  label: string;
  value: string;
  placeholder?: string;
  /** Pixels, or "full" for the width of its container. */
  width?: number | "full";
  mono?: boolean;
  onSave: (text: string) => void;
}

/** Keeps what is typed until the focus leaves; then a changed text is saved. Enter leaves the field. */
export function TextField({ label, value, placeholder, width = 220, mono, onSave }: TextFieldProps) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  return (
    <input
      className={`${inputClass} ${mono ? "mono" : ""}`}
      style={(width === "full" ? undefined : { width }) satisfies CSSProperties | undefined}
      aria-label={label}
      placeholder={placeholder}
      spellCheck={false}
      value={text}
      onChange={(event) => setText(event.target.value)}
      onBlur={() => {
        if (text !== value) onSave(text);
      }}
      onKeyDown={(event) => {
        if (event.key === "Enter") event.currentTarget.blur();
      }}
    />
  );
}

export interface NumberLimits {
  min?: number;
  max?: number;
  step?: number;
}

/** The number a number field saves for a text, or none when the text is no number. */
export function numberFromText(text: string, { min, max, step = 1 }: NumberLimits): number | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  let value = Number(trimmed);
  if (!Number.isFinite(value)) return null;
  if (min !== undefined) value = Math.max(min, value);
  if (max !== undefined) value = Math.min(max, value);
  return step >= 1 ? Math.round(value) : value;
}

export function NumberField({ label, value, onSave, ...limits }: { label: string; value: number; onSave: (value: number) => void } & NumberLimits) {
  // A key that changes with every save attempt resets the field to the value shown, so an ignored or
  // clamped text does not linger.
  const [attempt, setAttempt] = useState(0);
  return (
    <TextField
      key={attempt}
      label={label}
      value={String(value)}
      width={80}
      onSave={(text) => {
        const result = numberFromText(text, limits);
        if (result !== null && result !== value) onSave(result);
        setAttempt((n) => n + 1);
      }}
    />
  );
}

/** The letter a name's avatar shows: its first letter or digit in upper case, "?" when it has none. */
export function avatarLetter(name: string): string {
  const first = name.match(/[\p{L}\p{N}]/u)?.[0];
  return first ? first.toUpperCase() : "?";
}

/** A hue from the name's characters, the same for the same name on every run. */
export function avatarHue(name: string): number {
  let value = 0;
  for (let at = 0; at < name.length; at += 1) value = (Math.imul(value, 31) + name.charCodeAt(at)) | 0;
  return Math.abs(value) % 360;
}

export function LetterAvatar({ name, size }: { name: string; size: number }) {
  const hue = avatarHue(name);
  return (
    <span
      aria-hidden="true"
      className="flex shrink-0 items-center justify-center rounded-[var(--radius)] font-semibold"
      style={{
        width: size,
        height: size,
        fontSize: size * 0.45,
        background: `hsl(${hue} 70% 55% / 0.18)`,
        color: `hsl(${hue} 75% 65%)`,
      }}
    >
      {avatarLetter(name)}
    </span>
  );
}

export function FilterPill({ active, onClick, children }: { active: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-pressed={active}
      className={`h-7 rounded-full border px-3 text-[length:var(--fs-sm)] ${active ? "border-accent bg-accent-soft" : "border-border bg-transparent hover:bg-hover"}`}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

/** A command's failure under the part of the page it concerns. */
export function AlertLine({ text }: { text: string | null }) {
  if (text === null) return null;
  return (
    <p role="alert" className="mt-1 text-[length:var(--fs-sm)] text-danger">
      {text}
    </p>
  );
}
