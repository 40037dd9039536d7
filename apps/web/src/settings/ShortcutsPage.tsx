// The Shortcuts section: every command's key and the composer's sigils, searched, rebound by pressing
// the new keys, reset one by one or all at once. What is listed and how a recording ends is decided in
// ../shortcuts/page.ts; this is its markup.

import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { currentSigils, resetSigil, setSigil, subscribeSigils } from "../composer/sigils";
import { shortcutBindings, useShortcutBindings } from "../shortcuts/bindings";
import {
  canResetAll,
  captureKeys,
  notRecording,
  recorder,
  resetAllShortcuts,
  shortcutListing,
  shortcutTabs,
  type CommandRow,
  type FixedShortcut,
  type RecordTarget,
  type Recording,
  type ShortcutTab,
  type SigilRow,
} from "../shortcuts/page";
import { Icon } from "../workspace/icons";
import { inputClass } from "./blocks";

function Caps({ parts }: { parts: string[] }) {
  return (
    <span className="flex items-center gap-1">
      {parts.map((part, index) => (
        <kbd key={index} className="kbd">
          {part}
        </kbd>
      ))}
    </span>
  );
}

/** The button that starts and stops recording a key or a symbol, showing what is set. */
function RecordButton({ active, title, label, onClick, children }: { active: boolean; title: string; label: string; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      className={`flex h-7 min-w-24 items-center justify-center rounded-[var(--radius)] border px-2 text-[length:var(--fs-sm)] ${active ? "border-accent bg-accent-soft" : "border-border hover:bg-hover"}`}
      title={title}
      aria-label={label}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

const sameTarget = (a: RecordTarget | null, b: RecordTarget) =>
  a !== null && a.kind === b.kind && (a.kind === "command" ? a.id === (b as { id: string }).id : a.sigil === (b as { sigil: string }).sigil);

function CommandLine({ row, recording, onRecord }: { row: CommandRow; recording: Recording; onRecord: (target: RecordTarget) => void }) {
  const target: RecordTarget = { kind: "command", id: row.command.id };
  const active = sameTarget(recording.target, target);
  const title = row.command.title;
  return (
    <div className="group border-b border-border py-2">
      <div className="flex items-center gap-3">
        <div className="flex min-w-0 flex-1 flex-col">
          <span>{title}</span>
          {row.command.description && <span className="text-[length:var(--fs-sm)] text-fg-muted">{row.command.description}</span>}
        </div>
        {row.key !== null && !active && (
          <button
            type="button"
            className="btn-icon opacity-0 group-hover:opacity-100 focus-visible:opacity-100"
            title="Remove shortcut"
            aria-label={`Remove shortcut for ${title}`}
            onClick={() => shortcutBindings.setKey(row.command.id, null)}
          >
            <Icon name="x" />
          </button>
        )}
        {row.overridden && !active && (
          <button type="button" className="btn-icon" title="Reset to default" aria-label={`Reset shortcut for ${title}`} onClick={() => shortcutBindings.reset(row.command.id)}>
            <Icon name="undo" />
          </button>
        )}
        <RecordButton active={active} title="Change shortcut" label={`Change shortcut for ${title}`} onClick={() => onRecord(target)}>
          {active ? "Press keys…" : row.caps.length ? <Caps parts={row.caps} /> : <span className="text-fg-muted">Unbound</span>}
        </RecordButton>
      </div>
      {active && recording.message !== null ? (
        <p role="alert" className="mt-1 text-[length:var(--fs-sm)] text-danger">
          {recording.message}
        </p>
      ) : (
        row.conflict !== null && <p className="mt-1 text-[length:var(--fs-sm)] text-warning">{row.conflict}</p>
      )}
    </div>
  );
}

function FixedLine({ entry }: { entry: FixedShortcut }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="border-b border-border py-2">
      <div className="flex items-center gap-3">
        <span className="flex-1 text-fg-muted">{entry.action}</span>
        <button
          type="button"
          className="flex h-7 items-center rounded-[var(--radius)] border border-border px-2 text-[length:var(--fs-sm)]"
          title="Fixed: this shortcut cannot be changed"
          aria-label={`${entry.action}: fixed shortcut`}
          aria-expanded={open}
          onClick={() => setOpen((was) => !was)}
        >
          <Caps parts={entry.keys} />
        </button>
      </div>
      {open && <p className="mt-1 text-[length:var(--fs-sm)] text-fg-muted">Fixed: this shortcut cannot be changed</p>}
    </div>
  );
}

function SigilLine({ row, recording, onRecord }: { row: SigilRow; recording: Recording; onRecord: (target: RecordTarget) => void }) {
  const target: RecordTarget = { kind: "sigil", sigil: row.kind };
  const active = sameTarget(recording.target, target);
  return (
    <div className="border-b border-border py-2">
      <div className="flex items-center gap-3">
        <span className="flex-1">{row.title}</span>
        {row.reset !== null && (
          <button type="button" className="btn-icon" title={row.reset} aria-label={`Reset sigil for ${row.title}`} onClick={() => resetSigil(row.kind)}>
            <Icon name="undo" />
          </button>
        )}
        <RecordButton active={active} title="Change sigil" label={`Change sigil for ${row.title}`} onClick={() => onRecord(target)}>
          {active ? "Type a symbol…" : <kbd className="kbd">{row.symbol}</kbd>}
        </RecordButton>
      </div>
      {active && recording.message !== null && (
        <p role="alert" className="mt-1 text-[length:var(--fs-sm)] text-danger">
          {recording.message}
        </p>
      )}
    </div>
  );
}

export function ShortcutsPage() {
  const bindings = useShortcutBindings();
  const sigils = useSyncExternalStore(subscribeSigils, currentSigils);
  const tabs = shortcutTabs();
  const [tab, setTab] = useState<ShortcutTab>(tabs[0]);
  const [search, setSearch] = useState("");
  const [recording, setRecording] = useState<Recording>(notRecording);
  const sigilsRef = useRef(sigils);
  sigilsRef.current = sigils;

  const recordingRef = useRef(recording);
  recordingRef.current = recording;
  // While something is recorded, every press comes here first and no shortcut runs.
  const recordingTarget = recording.target;
  useEffect(() => {
    if (recordingTarget === null) return;
    return captureKeys((event) => {
      const { state, change } = recorder(recordingRef.current, { type: "press", press: event }, { sigils: sigilsRef.current });
      recordingRef.current = state;
      setRecording(state);
      if (change?.kind === "command") shortcutBindings.setKey(change.id, change.key);
      else if (change?.kind === "sigil") setSigil(change.sigil, change.symbol);
    });
  }, [recordingTarget]);

  const record = (target: RecordTarget) => setRecording((state) => recorder(state, { type: "click", target }).state);
  const end = () => setRecording(notRecording);
  const listing = shortcutListing({ search, tab, bindings, sigils });

  return (
    <div className="flex flex-col">
      <div className="sticky top-[-12px] z-10 flex flex-col gap-2 bg-editor pt-1 pb-2">
        <div className="flex items-center gap-2">
          <input
            className={inputClass}
            placeholder="Search by name or key"
            aria-label="Search shortcuts"
            spellCheck={false}
            value={search}
            onChange={(event) => setSearch(event.target.value)}
          />
          <button
            type="button"
            className="btn shrink-0"
            disabled={!canResetAll(bindings, sigils)}
            onClick={() => {
              end();
              resetAllShortcuts();
            }}
          >
            Reset all
          </button>
        </div>
        {search.trim() === "" && (
          <div role="tablist" aria-label="Shortcut pages" className="flex gap-1">
            {tabs.map((entry) => (
              <button
                key={entry}
                type="button"
                role="tab"
                aria-selected={entry === tab}
                className={`h-7 rounded-[var(--radius)] px-2.5 text-[length:var(--fs-sm)] ${entry === tab ? "bg-selected text-fg" : "text-fg-muted hover:bg-hover"}`}
                onClick={() => {
                  end();
                  setTab(entry);
                }}
              >
                {entry}
              </button>
            ))}
          </div>
        )}
      </div>
      {listing.hints.map((hint) => (
        <p key={hint} className="py-1 text-[length:var(--fs-sm)] text-fg-muted">
          {hint}
        </p>
      ))}
      {listing.sections.map((section) => (
        <section key={section.page} aria-label={section.page} className="flex flex-col">
          {search.trim() !== "" && <h3 className="mt-3 text-[length:var(--fs-sm)] font-medium text-fg-subtle">{section.page}</h3>}
          {section.commands.map((row) => (
            <CommandLine key={row.command.id} row={row} recording={recording} onRecord={record} />
          ))}
          {section.fixed.map((entry) => (
            <FixedLine key={`${entry.page}:${entry.action}`} entry={entry} />
          ))}
        </section>
      ))}
      {listing.sigils.length > 0 && (
        <section aria-label="Sigils" className="flex flex-col">
          {search.trim() !== "" && <h3 className="mt-3 text-[length:var(--fs-sm)] font-medium text-fg-subtle">Sigils</h3>}
          {listing.sigils.map((row) => (
            <SigilLine key={row.kind} row={row} recording={recording} onRecord={record} />
          ))}
        </section>
      )}
    </div>
  );
}
