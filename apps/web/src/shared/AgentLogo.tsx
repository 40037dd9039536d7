// The marks of the agent kinds and providers, drawn as small vector pictures.

import { useId, type ReactNode } from "react";
import { providerOfModel } from "../ipc/state";
import type { AgentKind } from "../ipc/types";

type Mark = (id: string) => ReactNode;

const marks: Record<string, Mark> = {
  claude: () => (
    <g stroke="#d97757" strokeWidth="2.4" strokeLinecap="round">
      <path d="M12 3.5v17M3.5 12h17M6 6l12 12M18 6L6 18" />
      <path d="M12 12l4.5-7.6M12 12l-4.5 7.6M12 12l7.6 4.5M12 12l-7.6-4.5" strokeWidth="1.6" />
    </g>
  ),
  codex: () => (
    <g fill="none" stroke="currentColor" strokeWidth="1.7">
      <rect x="8" y="3.5" width="8" height="17" rx="4" />
      <rect x="8" y="3.5" width="8" height="17" rx="4" transform="rotate(60 12 12)" />
      <rect x="8" y="3.5" width="8" height="17" rx="4" transform="rotate(120 12 12)" />
    </g>
  ),
  antigravity: (id) => (
    <>
      <defs>
        <linearGradient id={id} x1="3" y1="21" x2="21" y2="3" gradientUnits="userSpaceOnUse">
          <stop offset="0" stopColor="#4285f4" />
          <stop offset="0.55" stopColor="#9b72cb" />
          <stop offset="1" stopColor="#d96570" />
        </linearGradient>
      </defs>
      <path d="M12 2c.6 5.4 4.6 9.4 10 10-5.4.6-9.4 4.6-10 10-.6-5.4-4.6-9.4-10-10 5.4-.6 9.4-4.6 10-10z" fill={`url(#${id})`} />
    </>
  ),
  opencode: () => (
    <g fill="currentColor">
      <path d="M4 2.5h16v19H4zm2.5 2.5v14h11V5z" fillRule="evenodd" />
      <rect x="8.5" y="10.5" width="7" height="6" opacity="0.55" />
    </g>
  ),
  t3: () => (
    <>
      <rect x="1.5" y="1.5" width="21" height="21" rx="5" fill="#18181b" />
      <path d="M5.5 7.5h6M8.5 7.5v9M13.5 7.5h4.5l-2.6 3.4c2 0 3.1 1 3.1 2.6 0 1.8-1.4 3-3.3 3-1 0-1.8-.3-2.4-.9" fill="none" stroke="#fff" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" />
    </>
  ),
  deepseek: () => (
    <g>
      <path d="M21.5 8.5c-.8 7-5.6 11.5-11.2 11.5A7.8 7.8 0 0 1 2.5 12.3C2.5 7.6 6.3 4 11 4c3.2 0 5.4 1.5 6.6 3.6.9-.5 2.3-.9 3.9-.9z" fill="#4d6bfe" />
      <circle cx="14.5" cy="9.5" r="1.2" fill="#fff" />
      <path d="M6 14.5c2.3 1.6 5.5 1.8 8.2.4" fill="none" stroke="#fff" strokeWidth="1.4" strokeLinecap="round" />
    </g>
  ),
};

const generic: Mark = () => (
  <g fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinejoin="round">
    <rect x="4.5" y="7" width="15" height="12" rx="3" />
    <path d="M12 3.5V7M9 12.5h.01M15 12.5h.01M9.5 16h5" strokeLinecap="round" />
  </g>
);

export interface AgentLogoProps {
  kind: AgentKind | "t3";
  size?: number;
  /** For "api": the provider's preset; when absent the provider is found from `model`. */
  preset?: string;
  /** For "api": the provider's own logo (a data URL). */
  logo?: string | null;
  model?: string | null;
}

/** The logo of an agent kind, or for "api" of its provider; a generic picture when there is none. */
export function AgentLogo({ kind, size = 20, preset, logo, model }: AgentLogoProps) {
  const gradient = useId();
  let picture: string | null | undefined;
  let markName: string;
  if (kind === "api") {
    const provider = preset === undefined ? providerOfModel(model) : undefined;
    picture = logo ?? provider?.logo;
    markName = preset ?? provider?.preset ?? "";
  } else {
    markName = kind;
  }
  if (picture) {
    return <img src={picture} alt="" aria-hidden="true" width={size} height={size} className="shrink-0 object-contain" />;
  }
  const mark = Object.hasOwn(marks, markName) && (kind !== "api" || markName === "deepseek") ? marks[markName] : undefined;
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" className="shrink-0" data-logo={mark ? markName : "generic"}>
      {(mark ?? generic)(gradient)}
    </svg>
  );
}
