// A page of the shared pieces in isolation, for the browser tests: the theme, the component classes,
// the animations, the popup menu, logos, backgrounds, preview access and file drags.

import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import type { AgentKind, ChatBackground } from "../ipc";
import type { AgentEvent, Thread } from "../ipc/types";
import { isWorking } from "../threads/reducer";
import { applyHeld } from "../threads/store";
import { Transcript } from "../transcript/Transcript";
import {
  AgentLogo,
  backgroundPresets,
  ChatBackgroundLayer,
  forgetPreview,
  PopupMenu,
  Spinner,
  usePreviewSource,
} from "../shared";
import { onDragDrop, type DragDropEvent } from "../shell";
import { defaultSettings } from "../shared/settings";
import { UpdatesPage } from "../updates/UpdatesPage";
import { LazyFilePanel } from "../filePanel/LazyFilePanel";
import type { FileChange } from "../ipc/types";
import type { FilePanelRequest } from "../workspace/fileRequest";

/** A tiny store the tests drive through `window.__bench`. */
function createStore<T>(initial: T) {
  let value = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set(next: T) {
      value = next;
      listeners.forEach((listener) => listener());
    },
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export const previewPaths = createStore<string[]>([]);
/** A thread shown full-page in the transcript, and the quote lines its Quote button gave. */
export const transcriptThread = createStore<Thread | null>(null);
export const quoted = createStore<string[] | null>(null);

/** Applies agent events to the shown thread, as the thread store does: one message replaced in place. */
export function streamTranscript(events: AgentEvent[]): void {
  let thread = transcriptThread.get();
  if (!thread) return;
  for (const event of events) thread = applyHeld(thread, event);
  transcriptThread.set(thread);
}
/** A file panel shown alone at the right, with the changes it reads; the tests count its closes and refreshes. */
export const filePanel = createStore<{ request: FilePanelRequest; changes: FileChange[] } | null>(null);
export const filePanelCalls = { closed: 0, refreshed: 0 };

export const chatBackground = createStore<{ own: ChatBackground | null; shared: ChatBackground | null }>({
  own: null,
  shared: null,
});

function useStore<T>(store: ReturnType<typeof createStore<T>>): T {
  return useSyncExternalStore(store.subscribe, store.get);
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title} className="flex flex-col gap-2">
      <h2 className="text-[length:var(--fs-lg)] font-semibold">{title}</h2>
      <div className="flex flex-wrap items-center gap-3">{children}</div>
    </section>
  );
}

function Controls() {
  const [on, setOn] = useState(false);
  return (
    <Section title="Controls">
      <button className="btn">Button</button>
      <button className="btn btn-primary">Primary</button>
      <button className="btn btn-success">Success</button>
      <button className="btn btn-ghost">Ghost</button>
      <button className="btn btn-lg">Large</button>
      <button className="btn" disabled>
        Disabled
      </button>
      <button className="btn-icon" aria-label="Icon button">
        <Spinner />
      </button>
      <span className="badge">Badge</span>
      <span className="badge badge-success">Installed</span>
      <span className="badge badge-danger">Failed</span>
      <span className="kbd">Ctrl</span>
      <input className="input" aria-label="Text field" defaultValue="Editable text" />
      <button className="toggle" role="switch" aria-label="Switch" aria-checked={on} onClick={() => setOn(!on)} />
      <select aria-label="Choice" className="input pr-6">
        <option>First</option>
        <option>Second</option>
      </select>
      <button className="link">A link</button>
      <div className="card p-3">A card</div>
      <div className="card choice-selected p-3">Chosen</div>
      <div className="rounded-[var(--radius)] bg-accent/30 px-2 text-fg-muted">Accent at 30 %</div>
    </Section>
  );
}

function HoverReveal() {
  return (
    <Section title="Hover reveal">
      <button className="btn">Before the row</button>
      <div data-testid="reveal-row" className="group flex h-8 w-64 items-center gap-2 rounded-[var(--radius)] px-2 hover:bg-hover">
        <span className="flex-1">A row</span>
        <button className="btn-icon hover-reveal" aria-label="Row action">
          …
        </button>
      </div>
    </Section>
  );
}

const moving = [
  "timeline-enter",
  "timeline-expand timeline-expand-enter",
  "timeline-status-enter",
  "stream-word-in",
  "goal-cleared-in",
  "update-card-in",
  "model-picker-panel",
  "project-flash",
  "refresh-shake",
  "refresh-denied",
  "goal-border",
  "goal-ring",
  "composer-strip-state",
  "step-dot-current",
  "step-halo-ring",
  "step-check-in",
  "step-fade-in",
];

function Motion() {
  const [round, setRound] = useState(0);
  return (
    <Section title="Motion">
      <button className="btn" onClick={() => setRound(round + 1)}>
        Play again
      </button>
      <div key={round} className="flex flex-wrap items-center gap-3">
        <span data-testid="spinner">
          <Spinner size={16} />
        </span>
        <span data-testid="pulse" className="inline-block size-3 animate-pulse rounded-full bg-accent" />
        <span data-testid="shimmer" className="text-shimmer">
          Thinking
        </span>
        {moving.map((name) => (
          <div key={name} data-motion={name} className={`${name} relative rounded-[var(--radius)] px-2 py-1`}>
            <div>{name.split(" ")[0]}</div>
          </div>
        ))}
        <div data-motion="step-enter" className="step-enter flex gap-1">
          <span>one</span>
          <span>two</span>
          <span>three</span>
        </div>
        <span data-motion="step-sparkle-1" className="step-sparkle-1 relative inline-block" />
      </div>
    </Section>
  );
}

function Menu() {
  const [picked, setPicked] = useState("nothing");
  return (
    <Section title="Popup menu">
      <PopupMenu
        label="Bench actions"
        trigger={({ open, toggle }) => (
          <button className="btn" aria-expanded={open} onClick={toggle}>
            Open menu
          </button>
        )}
        content={(close) =>
          ["Rename", "Archive"].map((item) => (
            <button
              key={item}
              role="menuitem"
              className="px-3 py-1 text-left hover:bg-hover"
              onClick={() => {
                setPicked(item);
                close();
              }}
            >
              {item}
            </button>
          ))
        }
      />
      <span data-testid="picked">Picked: {picked}</span>
      <button className="btn" data-testid="outside">
        Elsewhere
      </button>
    </Section>
  );
}

const logoKinds: (AgentKind | "t3")[] = ["claude", "codex", "antigravity", "opencode", "t3", "api"];

function Logos() {
  return (
    <Section title="Logos">
      {logoKinds.map((kind) => (
        <span key={kind} className="inline-flex items-center gap-1" data-testid={`logo-${kind}`}>
          <AgentLogo kind={kind} />
          {kind}
        </span>
      ))}
      <span className="inline-flex items-center gap-1" data-testid="logo-deepseek">
        <AgentLogo kind="api" preset="deepseek" />
        deepseek
      </span>
    </Section>
  );
}

function Backgrounds() {
  const { own, shared } = useStore(chatBackground);
  return (
    <Section title="Backgrounds">
      {backgroundPresets.map((preset) => (
        <div key={preset.id} className="relative h-12 w-20 overflow-hidden rounded-[var(--radius)] border border-border">
          <ChatBackgroundLayer own={{ kind: "preset", id: preset.id }} shared={null} />
          <span className="relative p-1 text-[length:var(--fs-xs)]">{preset.name}</span>
        </div>
      ))}
      <div data-testid="chat-background" className="relative h-12 w-40 overflow-hidden rounded-[var(--radius)] border border-border">
        <ChatBackgroundLayer own={own} shared={shared} />
      </div>
    </Section>
  );
}

function PreviewProbe({ path }: { path: string }) {
  const url = usePreviewSource(path);
  return (
    <figure data-testid="preview" data-path={path} className="m-0">
      {url ? <img src={url} alt={path} width={32} height={32} onError={() => forgetPreview(path)} /> : <span>waiting</span>}
    </figure>
  );
}

function Previews() {
  const paths = useStore(previewPaths);
  return (
    <Section title="Previews">
      {paths.map((path, index) => (
        <PreviewProbe key={`${index}:${path}`} path={path} />
      ))}
    </Section>
  );
}

function Drops() {
  const [last, setLast] = useState<DragDropEvent | null>(null);
  useEffect(() => {
    let stop: (() => void) | undefined;
    let live = true;
    onDragDrop(setLast).then((unlisten) => (live ? (stop = unlisten) : unlisten()));
    return () => {
      live = false;
      stop?.();
    };
  }, []);
  return (
    <Section title="Drops">
      <output data-testid="drop">{last ? JSON.stringify(last) : "none"}</output>
    </Section>
  );
}

function Text() {
  return (
    <Section title="Text">
      <p data-testid="plain-text">Body text is not selectable.</p>
      <p data-testid="selectable-text" className="selectable">
        This text can be selected.
      </p>
      <pre className="hljs m-0 rounded-[var(--radius)] bg-editor p-2 text-[length:var(--fs-sm)]">
        <code>
          <span className="hljs-keyword">fn</span> <span className="hljs-title">main</span>() {"{"}{" "}
          <span className="hljs-string">"hi"</span> <span className="hljs-number">42</span>{" "}
          <span className="hljs-comment">// note</span> {"}"}
        </code>
      </pre>
    </Section>
  );
}

function Updates() {
  const [settings, setSettings] = useState(defaultSettings);
  return (
    <Section title="Updates">
      <div className="w-[640px]">
        <UpdatesPage
          settings={settings}
          updateSettings={async (change) => setSettings((current) => (typeof change === "function" ? change(current) : change))}
        />
      </div>
    </Section>
  );
}

function TranscriptBench({ thread }: { thread: Thread }) {
  const lines = useStore(quoted);
  return (
    <div className="fixed inset-0 z-50 flex flex-col bg-app">
      <Transcript thread={thread} busy={isWorking(thread)} showUsage onQuote={(value) => quoted.set(value)} />
      <output data-testid="quoted" className="hidden">
        {lines ? lines.join("\n") : ""}
      </output>
    </div>
  );
}

function FilePanelBench({ request, changes }: { request: FilePanelRequest; changes: FileChange[] }) {
  return (
    <div className="fixed inset-y-0 right-0 z-50 flex w-[640px] bg-app">
      <LazyFilePanel
        key={request.seq}
        request={request}
        changes={changes}
        onClose={() => (filePanelCalls.closed += 1)}
        onChangesUpdated={() => (filePanelCalls.refreshed += 1)}
      />
    </div>
  );
}

export function Bench() {
  const thread = useStore(transcriptThread);
  const panel = useStore(filePanel);
  if (panel) return <FilePanelBench request={panel.request} changes={panel.changes} />;
  if (thread) return <TranscriptBench thread={thread} />;
  return (
    <main className="flex h-full flex-col gap-6 overflow-auto p-4">
      <h1 className="text-[length:var(--fs-xl)] font-semibold">Test bench</h1>
      <Controls />
      <HoverReveal />
      <Motion />
      <Menu />
      <Logos />
      <Backgrounds />
      <Previews />
      <Drops />
      <Text />
      <Updates />
    </main>
  );
}
