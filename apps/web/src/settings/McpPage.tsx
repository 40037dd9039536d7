// The MCP Servers section: every MCP server Quorbelin and the agent programs run, one card per server,
// with a client filter, a search and the tool budget; a card opens its server page, "Add server" the form.

import { memo, useMemo, useRef, useState } from "react";
import type { ServerView } from "../ipc/types";
import { timingOn } from "../ipc/call";
import { useStableCallback } from "../shared/hooks";
import { useRowWindow } from "../shared/windowing";
import { Icon } from "../workspace/icons";
import { AlertLine, FilterPill, inputClass, LetterAvatar } from "./blocks";
import { budgetWarning, busyStatus, clientName, filterCards, matchingTools, statusText, toolBudget, type McpCard, type McpClient } from "./mcp";
import { ClientLogo, StatusDot } from "./McpBits";
import { McpForm } from "./McpForm";
import { McpServerPage } from "./McpServerPage";
import type { SettingsPageProps } from "./SettingsDialog";
import { useMcpServers } from "./useMcpServers";

const clients: readonly McpClient[] = ["quorbelin", "claude", "codex"];

/** The height of a card's row in the list. */
const CARD_HEIGHT = 56;

/** With timing on, card renders are counted for the speed measurements. */
const countRenders = timingOn();
declare global {
  interface Window {
    quorbelinMcpCardRenders?: number;
  }
}

const CardRow = memo(function CardRow({ card, search, over, logo, onOpen }: { card: McpCard; search: string; over: boolean; logo: string | null; onOpen: (id: string) => void }) {
  if (countRenders) window.quorbelinMcpCardRenders = (window.quorbelinMcpCardRenders ?? 0) + 1;
  const matched = matchingTools(card, search);
  const distinct = [...new Set(card.uses.map((use) => use.client))];
  const faded = card.status === "off" || card.status === "unapproved";
  const busy = busyStatus(card.status);
  const text = statusText(card);
  const ready = card.own?.status === "ready";
  return (
    <button
      type="button"
      data-card-id={card.id}
      title={card.status === "error" ? (card.uses[0].error ?? card.target) : card.target}
      style={{ height: CARD_HEIGHT }}
      className={`flex w-full items-center gap-3 border-b border-border px-3 text-left hover:bg-hover ${faded ? "opacity-55" : ""}`}
      onClick={() => onOpen(card.id)}
    >
      <LetterAvatar name={card.name} size={24} />
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="flex items-center gap-1.5 font-semibold">
          <span className="truncate">{card.name}</span>
          <StatusDot status={card.status} />
        </span>
        {matched.length > 0 ? (
          <span className="flex items-center gap-1 overflow-hidden">
            {matched.slice(0, 3).map((tool) => (
              <span key={tool.name} className="mono truncate rounded-[var(--radius-sm)] bg-hover px-1.5 text-[length:var(--fs-xs)]">
                {tool.name}
              </span>
            ))}
            {matched.length > 3 && <span className="text-[length:var(--fs-xs)] text-fg-muted">+{matched.length - 3}</span>}
          </span>
        ) : (
          <span className="mono truncate text-[length:var(--fs-xs)] text-fg-muted">{card.target}</span>
        )}
      </span>
      <span className="flex shrink-0 items-center -space-x-1.5">
        {distinct.map((client) => (
          <span key={client} title={clientName(client)} className="flex size-6 items-center justify-center rounded-full border border-border bg-white">
            <ClientLogo client={client} logo={logo} size={16} />
          </span>
        ))}
      </span>
      <span className={`w-[112px] shrink-0 text-right text-[length:var(--fs-sm)] ${card.status === "error" ? "text-danger" : over && ready ? "text-warning" : "text-fg-muted"} ${busy ? "animate-pulse" : ""}`}>
        {text}
      </span>
      <Icon name="chevron" size={14} />
    </button>
  );
});

function CardList({ cards, search, over, logo, onOpen }: { cards: McpCard[]; search: string; over: boolean; logo: string | null; onOpen: (id: string) => void }) {
  const list = useRef<HTMLDivElement>(null);
  const { first, last } = useRowWindow(list, cards.length, CARD_HEIGHT, 4);
  return (
    <div ref={list} className="relative overflow-hidden rounded-[var(--radius)] border border-border" style={{ height: cards.length * CARD_HEIGHT }}>
      {cards.slice(first, last).map((card, at) => (
        <div key={card.id} className="absolute inset-x-0" style={{ top: (first + at) * CARD_HEIGHT }}>
          <CardRow card={card} search={search} over={over} logo={logo} onOpen={onOpen} />
        </div>
      ))}
    </div>
  );
}

type View = { kind: "list" } | { kind: "server"; id: string } | { kind: "form"; editing: ServerView | null };

export function McpPage({ settings }: SettingsPageProps) {
  const data = useMcpServers();
  const [view, setView] = useState<View>({ kind: "list" });
  const [client, setClient] = useState<McpClient | null>(null);
  const [search, setSearch] = useState("");
  const logo = settings.logo ?? null;
  const openCard = useStableCallback((id: string) => {
    data.setError(null);
    setView({ kind: "server", id });
  });

  const needle = search.trim().toLowerCase();
  const shown = useMemo(() => filterCards(data.cards, client, search), [data.cards, client, search]);
  const budget = useMemo(() => toolBudget(data.cards, data.budget), [data.cards, data.budget]);

  if (view.kind === "form") {
    return (
      <McpForm
        editing={view.editing}
        act={data.act}
        onClose={() => {
          data.setError(null);
          setView({ kind: "list" });
          void data.reload();
        }}
      />
    );
  }
  if (view.kind === "server") {
    const card = data.cards.find((held) => held.id === view.id);
    if (card) {
      return (
        <McpServerPage
          card={card}
          logo={logo}
          budget={budget}
          error={data.error}
          act={data.act}
          onBack={() => {
            data.setError(null);
            setView({ kind: "list" });
          }}
          onEdit={(server) => {
            data.setError(null);
            setView({ kind: "form", editing: server });
          }}
        />
      );
    }
  }

  if (!data.loaded) {
    if (data.loadError === null) return null;
    return (
      <div className="flex flex-col items-start gap-2">
        <AlertLine text={data.loadError} />
        <button type="button" className="btn" onClick={() => void data.reload()}>
          Retry
        </button>
      </div>
    );
  }

  const countOf = (which: McpClient) => data.cards.filter((card) => card.uses.some((use) => use.client === which)).length;
  return (
    <div className="flex flex-col gap-3">
      <div className="flex flex-wrap items-center gap-2">
        <FilterPill active={client === null} onClick={() => setClient(null)}>
          All {data.cards.length}
        </FilterPill>
        {clients.map((which) => (
          <FilterPill key={which} active={client === which} onClick={() => setClient(client === which ? null : which)}>
            <span className="flex items-center gap-1.5">
              <ClientLogo client={which} logo={logo} size={14} />
              {clientName(which)} {countOf(which)}
            </span>
          </FilterPill>
        ))}
        <input
          type="search"
          className={`${inputClass} ml-auto max-w-[200px]`}
          placeholder="Search"
          aria-label="Search MCP servers"
          spellCheck={false}
          value={search}
          onChange={(event) => setSearch(event.target.value)}
        />
        <button
          type="button"
          className="btn btn-primary"
          onClick={() => {
            data.setError(null);
            setView({ kind: "form", editing: null });
          }}
        >
          <Icon name="plus" size={14} />
          Add server
        </button>
      </div>
      {budget.over && (
        <p role="status" className="rounded-[var(--radius)] border border-warning px-3 py-2 text-[length:var(--fs-sm)] text-warning">
          {budgetWarning(budget)}
        </p>
      )}
      <AlertLine text={data.error} />
      {shown.length === 0 ? (
        <p className="py-6 text-center text-fg-muted">{needle ? `Nothing matches “${search.trim()}”` : "No servers"}</p>
      ) : (
        <CardList cards={shown} search={needle} over={budget.over} logo={logo} onOpen={openCard} />
      )}
    </div>
  );
}
