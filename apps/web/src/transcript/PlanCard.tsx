// A plan the agent proposed: a titled card with the rendered plan, folded when long, that copies the plan
// or saves it as a Markdown file.

import { useState } from "react";
import { TIcon } from "../artifacts/icons";
import { MarkdownView } from "../markdown/MarkdownView";
import { PopupMenu } from "../shared/PopupMenu";
import { isLongPlan, planBody, planPreview, planTitle, usePlanActions } from "./plan";

export { planTitle };

const menuItem = "block w-full px-3 py-1.5 text-left text-[length:var(--fs-sm)] hover:bg-hover focus-visible:bg-hover";

export function PlanCard({ markdown }: { markdown: string }) {
  const [expanded, setExpanded] = useState(false);
  const { copied, error, copy, download } = usePlanActions(markdown);
  const title = planTitle(markdown);
  const body = planBody(markdown);
  const long = isLongPlan(body);
  const folded = long && !expanded;

  return (
    <div className="rounded-2xl border border-border bg-panel p-4" data-plan="">
      <div className="mb-4 flex items-center gap-2">
        <span className="badge">Plan</span>
        <span className="min-w-0 flex-1 truncate font-medium">{title}</span>
        <PopupMenu
          label="Plan actions"
          alignEnd
          trigger={({ open, toggle }) => (
            <button type="button" aria-label="Plan actions" title="Plan actions" aria-haspopup="menu" aria-expanded={open} className="btn btn-ghost size-6 justify-center p-0" onClick={toggle}>
              <TIcon name="dots" size={16} />
            </button>
          )}
          content={(close) => (
            <div className="min-w-[180px]" data-keeps-focus="">
              <button type="button" role="menuitem" className={menuItem} onClick={copy}>
                {copied ? "Copied!" : "Copy to clipboard"}
              </button>
              <button
                type="button"
                role="menuitem"
                className={menuItem}
                onClick={() => {
                  close();
                  void download();
                }}
              >
                Download as markdown
              </button>
            </div>
          )}
        />
      </div>
      {folded ? (
        <div className="relative max-h-[416px] overflow-hidden" data-plan-folded="">
          <MarkdownView text={planPreview(body)} />
          <div className="pointer-events-none absolute inset-x-0 bottom-0 h-24 bg-gradient-to-b from-transparent to-panel" />
        </div>
      ) : (
        <MarkdownView text={body} />
      )}
      {long && (
        <div className="mt-2 flex justify-center">
          <button type="button" className="btn btn-ghost" aria-expanded={expanded} onClick={() => setExpanded((was) => !was)}>
            {expanded ? "Collapse plan" : "Expand plan"}
          </button>
        </div>
      )}
      {error && (
        <p role="alert" className="mt-2 text-[length:var(--fs-xs)] text-danger">
          {error}
        </p>
      )}
    </div>
  );
}
