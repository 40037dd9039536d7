import { useState } from "react";
import { useMountedTimer } from "../shared/hooks";
import { copyToClipboard } from "./copy";
import { TIcon } from "./icons";

type Outcome = "idle" | "copied" | "failed";

/** A small ghost button that copies a text and says for 1,500 ms whether that worked. */
export function CopyButton({ text, className = "" }: { text: string; className?: string }) {
  const [outcome, setOutcome] = useState<Outcome>("idle");
  const { mounted, after } = useMountedTimer();
  const click = () => {
    after(1500, () => setOutcome("idle"));
    copyToClipboard(text).then(
      () => mounted.current && setOutcome("copied"),
      () => mounted.current && setOutcome("failed"),
    );
  };
  return (
    <button type="button" title="Copy" className={`btn btn-ghost inline-flex items-center gap-1 text-[length:var(--fs-xs)] ${className}`} onClick={click}>
      {outcome === "copied" ? <TIcon name="check" size={12} /> : outcome === "failed" ? <TIcon name="x" size={12} className="text-danger" /> : <TIcon name="copy" size={12} />}
      <span aria-live="polite" className={outcome === "failed" ? "text-danger" : undefined}>
        {outcome === "copied" ? "Copied" : outcome === "failed" ? "Couldn't copy" : "Copy"}
      </span>
    </button>
  );
}
