// One MCP server's page: every place it is configured with its state and actions, Quorbelin's copy
// offered to the agent programs, its environment names, and its tools with their switches.

import { useRef, useState } from "react";
import { commands } from "../ipc";
import type { ServerView } from "../ipc/types";
import { shortHome } from "../shared/format";
import { Icon } from "../workspace/icons";
import { AlertLine, inputClass, LetterAvatar, Switch } from "./blocks";
import { SettingsIcon } from "./icons";
import { clientName, serverRecord, toolsOn, withTool, withTools, type Budget, type McpCard, type McpUse } from "./mcp";
import { ClientLogo, StatusDot } from "./McpBits";
import type { McpServersState } from "./useMcpServers";

/** More tools than this get a filter field. */
const FILTER_FROM = 8;

interface ServerPageProps {
  card: McpCard;
  logo: string | null;
  budget: Budget;
  error: string | null;
  act: McpServersState["act"];
  onBack: () => void;
  onEdit: (server: ServerView) => void;
}

function UseRow({ use, logo, act, onEdit }: { use: McpUse; logo: string | null; act: McpServersState["act"]; onEdit: (server: ServerView) => void }) {
  const who = clientName(use.client);
  const own = use.own;
  return (
    <div role="group" aria-label={`${who}: ${use.name}`} className="flex items-center gap-3 border-b border-border px-3 py-2 last:border-b-0">
      <span className="relative flex size-8 shrink-0 items-center justify-center rounded-full border border-border bg-white">
        <ClientLogo client={use.client} logo={logo} size={20} />
        <StatusDot status={use.status} className="absolute right-0 bottom-0 ring-2 ring-[var(--bg-editor)]" />
      </span>
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="font-semibold">{who}</span>
        {use.error ? (
          <span className="truncate text-[length:var(--fs-sm)] text-danger" title={use.error}>
            {use.error}
          </span>
        ) : (
          <span className="flex min-w-0 items-center gap-1 text-[length:var(--fs-sm)] text-fg-muted">
            <span className="mono truncate">{shortHome(use.file)}</span>
            <button type="button" className="btn-icon" title="Open in editor" aria-label="Open in editor" onClick={() => void act(() => commands.openMcpConfig(use.file))}>
              <SettingsIcon name="log" size={14} />
            </button>
            {use.relayed && <span className="whitespace-nowrap">· runs Quorbelin's copy</span>}
            {use.status === "unapproved" && <span className="whitespace-nowrap">· {use.client === "codex" ? "project not trusted in Codex" : "not approved in Claude Code"}</span>}
          </span>
        )}
      </span>
      {use.scope && <span className="shrink-0 rounded-full border border-border px-2 text-[length:var(--fs-xs)] text-fg-muted">{use.scope}</span>}
      {own ? (
        <>
          {(use.status === "error" || use.status === "ready") && (
            <button type="button" className="btn-icon" title="Restart" aria-label={`Restart ${use.name} for ${who}`} onClick={() => void act(() => commands.restartMcpServer(use.name))}>
              <SettingsIcon name="reload" size={16} />
            </button>
          )}
          <button type="button" className="btn" aria-label={`Edit ${use.name}`} onClick={() => onEdit(own)}>
            Edit
          </button>
          <Switch
            label={`Use ${use.name}`}
            on={use.status !== "off"}
            onChange={() => void act(() => commands.saveMcpServer(use.name, { ...serverRecord(own), disabled: !own.disabled }, use.name))}
          />
        </>
      ) : (
        use.status !== "off" &&
        use.status !== "listing" &&
        use.status !== "unapproved" && (
          <button type="button" className="btn" title="List tools again" onClick={() => void act(() => commands.refreshCliMcpServer(use.key))}>
            List tools again
          </button>
        )
      )}
    </div>
  );
}

export function McpServerPage({ card, logo, budget, error, act, onBack, onEdit }: ServerPageProps) {
  const [filter, setFilter] = useState("");
  const saving = useRef(false);
  const own = card.own;
  const ownUse = card.uses.find((use) => use.client === "quorbelin");
  const enableFrom = ownUse ? undefined : card.uses.find((use) => use.status !== "signin" && use.status !== "unapproved");
  const programs = [...new Set(card.uses.filter((use) => use.client !== "quorbelin").map((use) => clientName(use.client)))];
  const shareText = `${programs.join(" and ")} use Quorbelin's copy`;

  const needle = filter.trim().toLowerCase();
  const shownTools = needle ? card.tools.filter((tool) => tool.name.toLowerCase().includes(needle) || tool.description.toLowerCase().includes(needle)) : card.tools;
  const off = new Set(own?.disabledTools ?? []);
  const on = toolsOn(card).length;

  // One tool save at a time: a click while one runs is ignored, so no save works from a stale list.
  const saveTools = (change: (server: ReturnType<typeof serverRecord>) => ReturnType<typeof serverRecord>) => {
    if (!own || saving.current) return;
    saving.current = true;
    void act(() => commands.saveMcpServer(own.name, change(serverRecord(own)), own.name)).finally(() => {
      saving.current = false;
    });
  };

  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center gap-3">
        <button type="button" className="btn" title="Back" onClick={onBack}>
          <span className="inline-flex rotate-180">
            <Icon name="chevron" size={14} />
          </span>
          Back
        </button>
        <LetterAvatar name={card.name} size={40} />
        <span className="flex min-w-0 flex-1 flex-col">
          <span className="truncate text-[length:var(--fs-lg)] font-semibold">{card.name}</span>
          <span className="mono truncate text-[length:var(--fs-sm)] text-fg-muted">{card.target}</span>
        </span>
        {enableFrom && (
          <button type="button" className="btn btn-primary" onClick={() => void act(() => commands.enableCliMcpServer(enableFrom.key))}>
            Enable in Quorbelin
          </button>
        )}
      </div>
      <AlertLine text={error} />
      <div className="rounded-[var(--radius)] border border-border">
        {card.uses.map((use, at) => (
          <UseRow key={`${use.client}:${use.name}:${use.scope ?? ""}:${at}`} use={use} logo={logo} act={act} onEdit={onEdit} />
        ))}
      </div>
      {own?.command && programs.length > 0 && (
        <div className="flex items-center gap-3 rounded-[var(--radius)] border border-border px-3 py-2">
          <span className="flex-1">{shareText}</span>
          <Switch label={shareText} on={!!own.share} onChange={(share) => void act(() => commands.saveMcpServer(own.name, { ...serverRecord(own), share }, own.name))} />
        </div>
      )}
      {card.envNames.length > 0 && (
        <div className="flex flex-wrap gap-1.5">
          {card.envNames.map((name) => (
            <span key={name} className="mono rounded-[var(--radius-sm)] bg-hover px-1.5 text-[length:var(--fs-xs)]">
              {name}
            </span>
          ))}
        </div>
      )}
      {card.tools.length > 0 && (
        <>
          <div className="flex items-center gap-2">
            <span className={`flex-1 font-semibold ${own && budget.over && own.status === "ready" ? "text-warning" : ""}`}>
              {own ? `${on} of ${card.tools.length} tools on` : `${card.tools.length} tools`}
            </span>
            {card.tools.length > FILTER_FROM && (
              <input className={`${inputClass} max-w-[200px]`} placeholder="Filter tools" aria-label="Filter tools" spellCheck={false} value={filter} onChange={(event) => setFilter(event.target.value)} />
            )}
            {own && (
              <>
                <button type="button" className="btn" onClick={() => saveTools((server) => withTools(server, shownTools.map((tool) => tool.name), true))}>
                  All on
                </button>
                <button type="button" className="btn" onClick={() => saveTools((server) => withTools(server, shownTools.map((tool) => tool.name), false))}>
                  All off
                </button>
              </>
            )}
          </div>
          <div className="grid grid-cols-2 gap-2">
            {shownTools.map((tool) => {
              const body = (
                <>
                  <span className="mono truncate text-[length:var(--fs-sm)] font-medium">{tool.name}</span>
                  <span className="line-clamp-2 text-[length:var(--fs-xs)] text-fg-muted" title={tool.description}>
                    {tool.description}
                  </span>
                </>
              );
              if (!own) {
                return (
                  <div key={tool.name} className="flex min-w-0 flex-col rounded-[var(--radius)] border border-border px-2.5 py-1.5">
                    {body}
                  </div>
                );
              }
              const isOn = !off.has(tool.name);
              return (
                <button
                  key={tool.name}
                  type="button"
                  role="switch"
                  aria-checked={isOn}
                  aria-label={tool.name}
                  className={`flex min-w-0 flex-col rounded-[var(--radius)] border px-2.5 py-1.5 text-left ${isOn ? "border-accent" : "border-border opacity-55"}`}
                  onClick={() => saveTools((server) => withTool(server, tool.name, !isOn))}
                >
                  {body}
                </button>
              );
            })}
          </div>
        </>
      )}
    </div>
  );
}
