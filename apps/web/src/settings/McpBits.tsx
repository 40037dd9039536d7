// The status dot and the client logos of the MCP Servers page and its server page.

import { AgentLogo } from "../shared/AgentLogo";
import { logoFor, LogoPicture } from "./logos";
import { busyStatus, statusTone, type McpClient, type McpStatus, type StatusTone } from "./mcp";

const toneClass: Record<StatusTone, string> = {
  success: "bg-success",
  warning: "bg-warning",
  danger: "bg-danger",
  faint: "bg-fg-subtle",
};

export function StatusDot({ status, className = "" }: { status: McpStatus; className?: string }) {
  return <span aria-hidden="true" data-status={status} className={`inline-block size-2 shrink-0 rounded-full ${toneClass[statusTone[status]]} ${busyStatus(status) ? "animate-pulse" : ""} ${className}`} />;
}

/** A client's logo: Quorbelin's is the application icon the person chose. */
export function ClientLogo({ client, logo, size }: { client: McpClient; logo: string | null; size: number }) {
  return client === "quorbelin" ? <LogoPicture logo={logoFor(logo)} size={size} /> : <AgentLogo kind={client} size={size} />;
}

