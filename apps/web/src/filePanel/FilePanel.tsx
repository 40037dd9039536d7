// The file panel at the right of the chat: one project file with its reply's plan, its coloured code and its
// diff (against the turn that changed it, or against git's index), staged or discarded from the footer. It is
// a script chunk of its own; the workspace loads it when the panel first opens or shortly after it shows.

import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { fileLanguage } from "../code/languages";
import { loadColouring } from "../code/loader";
import { TIcon } from "../artifacts/icons";
import { commands } from "../ipc";
import type { FileChange, Message, PlanStep } from "../ipc/types";
import { confirm } from "../shell";
import { errorText } from "../shared/format";
import { usePreviewSource } from "../shared/preview";
import { Spinner } from "../shared/Spinner";
import type { FilePanelRequest } from "../workspace/fileRequest";
import { changedRowCount, firstTab, lineCount, parseDiff, type PanelTab } from "./text";
import { useFileData, type Loaded } from "./useFileData";
import { CodeView, DiffView } from "./views";

export interface FilePanelProps {
  request: FilePanelRequest;
  /** The project's working-tree changes. */
  changes: readonly FileChange[];
  onClose: () => void;
  /** After a stage or discard: the workspace refreshes its git state. */
  onChangesUpdated: () => void;
}

const tabNames: Record<PanelTab, string> = { plan: "Plan", code: "Code", diff: "Diff" };

function useCopied(): [boolean, () => void] {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);
  return [copied, () => setCopied(true)];
}

async function copyToClipboard(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    await commands.copyText(text);
  }
}

function StepIcon({ status }: { status: PlanStep["status"] }) {
  if (status === "done") return <span className="text-accent-text" aria-label="Done"><TIcon name="check" size={13} /></span>;
  if (status === "running") return <span aria-label="Running"><Spinner size={13} /></span>;
  if (status === "error") return <span className="text-danger" aria-label="Failed"><TIcon name="x" size={13} /></span>;
  return <span className="inline-block size-[13px] rounded-full border border-fg-subtle" aria-label="Pending" />;
}

function PlanView({ message }: { message: Message | null }) {
  const steps = message?.plan ?? [];
  const files = message?.files ?? [];
  return (
    <div className="flex flex-col gap-4 p-4">
      {steps.length === 0 ? (
        <p className="text-fg-muted">The agent hasn't shared a plan for this task.</p>
      ) : (
        <ol className="flex flex-col gap-2" aria-label="Plan">
          {steps.map((step, index) => (
            <li key={index} className="flex items-start gap-2">
              <span className="mt-[3px] flex shrink-0">
                <StepIcon status={step.status} />
              </span>
              <span className="whitespace-pre-wrap">{step.text}</span>
            </li>
          ))}
        </ol>
      )}
      {files.length > 0 && (
        <section aria-labelledby="file-panel-files" className="flex flex-col gap-1">
          <h3 id="file-panel-files" className="text-[length:var(--fs-xs)] font-semibold text-fg-muted uppercase">
            Files changed
          </h3>
          <ul className="flex flex-col">
            {files.map((file) => (
              <li key={file} title={file} className="truncate font-mono text-[12px]">
                {file}
              </li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}

function Centred({ children, title }: { children: React.ReactNode; title?: string }) {
  return (
    <div className="flex h-full min-h-24 items-center justify-center p-6 text-center text-fg-muted" title={title}>
      {children}
    </div>
  );
}

function Picture({ absolute, name }: { absolute: string; name: string }) {
  const source = usePreviewSource(absolute);
  return (
    <Centred>
      {source ? <img src={source} alt={name} className="max-h-full max-w-full object-contain" /> : <Spinner size={16} />}
    </Centred>
  );
}

function Loading() {
  return (
    <Centred>
      <Spinner size={16} />
    </Centred>
  );
}

export function FilePanel({ request, changes, onClose, onChangesUpdated }: FilePanelProps) {
  const { projectId, path, message } = request;
  const [tab, setTab] = useState<PanelTab>(() => firstTab(path, request.tab));
  const data = useFileData(projectId, path, message);
  const [busy, setBusy] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);
  const [copied, markCopied] = useCopied();
  const scroller = useRef<HTMLDivElement>(null);
  const tabRefs = useRef(new Map<PanelTab, HTMLButtonElement>());

  const name = path === null ? "No file selected" : (path.split("/").at(-1) ?? path);
  const folder = path !== null && path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : null;
  const language = path === null ? null : fileLanguage(path);
  // The page's highlighter colours short files at once; it and the file's grammar are fetched while the
  // file loads.
  const grammar = language?.language ?? null;
  useEffect(() => void loadColouring(grammar).catch(() => {}), [grammar]);
  const change = path === null ? undefined : changes.find((held) => held.path === path);
  const content = data.content;
  const loadedText = content?.value;
  const lines = useMemo(() => (loadedText === undefined ? null : lineCount(loadedText)), [loadedText]);
  const turnRows = useMemo(() => (data.turnDiff && data.diff?.value !== undefined ? changedRowCount(parseDiff(data.diff.value)) : 0), [data.turnDiff, data.diff]);
  const diffCount = data.turnDiff ? turnRows : change ? change.additions + change.deletions : 0;
  const counts: Record<PanelTab, number> = { plan: message?.plan.length ?? 0, code: 0, diff: diffCount };
  const tabs: PanelTab[] = path === null ? ["plan"] : ["plan", "code", "diff"];
  const shown: PanelTab = tabs.includes(tab) ? tab : "plan";

  const act = async (run: () => Promise<void>) => {
    setBusy(true);
    setActionError(null);
    try {
      await run();
      onChangesUpdated();
      data.reload();
    } catch (failure) {
      setActionError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };
  const stage = () => path !== null && void act(() => commands.acceptFile(projectId, path));
  const reject = async () => {
    if (path === null) return;
    // The shell's own dialog, as every other discarding action asks.
    const sure = await confirm(`Discard changes to ${name}?`, { title: "Reject", kind: "warning" }).catch(() => false);
    if (sure) await act(() => commands.revertFile(projectId, path));
  };
  const openInEditor = () => {
    if (path === null) return;
    setActionError(null);
    commands.openInEditor(projectId, path).catch((failure: unknown) => setActionError(errorText(failure)));
  };
  const copy = () => {
    if (loadedText === undefined) return;
    setActionError(null);
    copyToClipboard(loadedText).then(markCopied, (failure: unknown) => setActionError(errorText(failure)));
  };

  const onTabKey = (event: KeyboardEvent) => {
    const at = tabs.indexOf(shown);
    let next: PanelTab | undefined;
    if (event.key === "ArrowRight") next = tabs[(at + 1) % tabs.length];
    else if (event.key === "ArrowLeft") next = tabs[(at - 1 + tabs.length) % tabs.length];
    else if (event.key === "Home") next = tabs[0];
    else if (event.key === "End") next = tabs.at(-1);
    if (!next) return;
    event.preventDefault();
    setTab(next);
    tabRefs.current.get(next)?.focus();
  };

  const subtitle = [folder, language?.label, lines === null ? null : `${lines} lines`].filter((part) => part !== null && part !== "").join(" · ");

  return (
    <section aria-label="File viewer" className="flex h-full w-full min-w-0 flex-col border-l border-border bg-app text-[13px]" data-testid="file-panel">
      <header className="flex items-center gap-2.5 border-b border-border px-3 py-2.5">
        <span className="flex size-9 shrink-0 items-center justify-center rounded-[var(--radius)] bg-panel text-fg-muted">
          <TIcon name="file" size={16} />
        </span>
        <div className="flex min-w-0 flex-1 flex-col">
          <h2 className="truncate font-semibold" title={path ?? undefined}>
            {name}
          </h2>
          {path !== null && subtitle && <div className="truncate text-[length:var(--fs-xs)] text-fg-muted">{subtitle}</div>}
        </div>
        {path !== null && (
          <>
            <button type="button" className="btn btn-ghost" onClick={openInEditor}>
              Open in editor
            </button>
            <button type="button" className="btn btn-ghost" disabled={loadedText === undefined} onClick={copy}>
              {copied ? <TIcon name="check" size={13} /> : <TIcon name="copy" size={13} />}
              {copied ? "Copied" : "Copy"}
            </button>
          </>
        )}
        <button type="button" className="btn btn-ghost" aria-label="Close canvas" title="Close canvas" onClick={onClose}>
          <TIcon name="x" size={14} />
        </button>
      </header>
      <div role="tablist" aria-label="File views" className="flex gap-1 border-b border-border px-3" onKeyDown={onTabKey}>
        {tabs.map((id) => (
          <button
            key={id}
            ref={(element) => {
              if (element) tabRefs.current.set(id, element);
              else tabRefs.current.delete(id);
            }}
            type="button"
            role="tab"
            id={`file-panel-tab-${id}`}
            aria-selected={shown === id}
            aria-controls="file-panel-view"
            aria-label={counts[id] > 0 ? `${tabNames[id]} (${counts[id]})` : tabNames[id]}
            tabIndex={shown === id ? 0 : -1}
            className={`-mb-px flex items-center gap-1.5 border-b-2 px-2 py-2 ${shown === id ? "border-accent text-fg" : "border-transparent text-fg-muted hover:text-fg"}`}
            onClick={() => setTab(id)}
          >
            {tabNames[id]}
            {counts[id] > 0 && <span className="rounded-full bg-panel px-1.5 text-[length:var(--fs-xs)] text-fg-muted">{counts[id]}</span>}
          </button>
        ))}
      </div>
      <div
        ref={scroller}
        id="file-panel-view"
        role="tabpanel"
        aria-labelledby={`file-panel-tab-${shown}`}
        tabIndex={0}
        className="selectable min-h-0 flex-1 overflow-auto"
      >
        {shown === "plan" && <PlanView message={message} />}
        {shown === "code" && path !== null && (
          <CodeTab loaded={content} media={data.media} name={name} grammar={language?.language ?? null} scroller={scroller} />
        )}
        {shown === "diff" && path !== null && <DiffTab loaded={data.diff} scroller={scroller} />}
      </div>
      {actionError && (
        <div role="alert" className="border-t border-border px-3 py-1.5 text-danger">
          {actionError}
        </div>
      )}
      {path !== null && change && (
        <footer className="flex items-center gap-2 border-t border-border px-3 py-2">
          <span className="mr-auto flex items-center gap-1.5 text-fg-muted" data-testid="file-panel-state">
            {change.staged ? (
              <>
                <span className="text-success">
                  <TIcon name="check" size={13} />
                </span>
                Changes applied
              </>
            ) : (
              `Unstaged changes · +${change.additions} \u2212${change.deletions}`
            )}
          </span>
          <button type="button" className="btn" disabled={busy} onClick={() => void reject()}>
            Reject
          </button>
          <button type="button" className="btn btn-success" disabled={busy} onClick={stage}>
            <TIcon name="check" size={13} />
            Stage file
          </button>
        </footer>
      )}
    </section>
  );
}

function CodeTab({ loaded, media, name, grammar, scroller }: { loaded: Loaded | undefined; media: { kind: string; absolute: string } | null; name: string; grammar: string | null; scroller: React.RefObject<HTMLDivElement | null> }) {
  if (media?.kind === "image") return <Picture absolute={media.absolute} name={name} />;
  if (!loaded) return <Loading />;
  if (loaded.error !== undefined) return <Centred title={loaded.error}>This file can't be displayed. It may have been deleted or is binary.</Centred>;
  return <CodeView text={loaded.value} grammar={grammar} scroller={scroller} />;
}

function DiffTab({ loaded, scroller }: { loaded: Loaded | undefined; scroller: React.RefObject<HTMLDivElement | null> }) {
  if (!loaded) return <Loading />;
  if (loaded.error !== undefined) return <Centred title={loaded.error}>The diff for this file could not be loaded.</Centred>;
  return <DiffView text={loaded.value} scroller={scroller} />;
}

export default FilePanel;
