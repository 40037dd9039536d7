// Attachments as chips in the composer and as pictures in sent messages.

import { useState } from "react";
import { TIcon } from "../artifacts/icons";
import type { Attachment } from "../ipc/types";
import { Icon } from "../workspace/icons";
import { forgetPreview, useAttachmentPreview } from "../shared/preview";

function KindIcon({ kind }: { kind: Attachment["kind"] }) {
  if (kind === "image") return <Icon name="image" size={14} />;
  if (kind === "folder") return <Icon name="folder" size={14} />;
  return <TIcon name="file" size={14} />;
}

/** The attachment's picture URL while it loads; a picture that failed is shown as its icon. */
function usePicture(attachment: Attachment): [string | undefined, () => void] {
  const source = useAttachmentPreview(attachment);
  const [failed, setFailed] = useState<string | null>(null);
  const failedNow = failed !== null && failed === source;
  const fail = () => {
    // The permission may be stale (the file moved); the next showing asks for it again.
    forgetPreview(attachment.path);
    setFailed(source ?? null);
  };
  return [failedNow ? undefined : source, fail];
}

export function AttachmentChip({ attachment, onRemove }: { attachment: Attachment; onRemove?: () => void }) {
  const [picture, fail] = usePicture(attachment);
  return (
    <span
      className="inline-flex h-7 max-w-[280px] items-center gap-1.5 rounded-full border border-border bg-panel pr-1.5 pl-1 text-[length:var(--fs-sm)]"
      title={attachment.path}
      data-testid="attachment-chip"
    >
      {picture ? (
        <img src={picture} alt="" className="h-5 w-5 shrink-0 rounded-full object-cover" onError={fail} />
      ) : (
        <span aria-hidden className="flex shrink-0 text-fg-muted">
          <KindIcon kind={attachment.kind} />
        </span>
      )}
      <span className="min-w-0 truncate">{attachment.name}</span>
      <span className="shrink-0 text-[11px] text-fg-subtle" style={{ fontVariant: "small-caps" }}>
        {attachment.kind}
      </span>
      {onRemove && (
        <button
          type="button"
          title="Remove"
          aria-label={`Remove ${attachment.name}`}
          className="flex h-4 w-4 shrink-0 items-center justify-center rounded-full text-fg-subtle hover:bg-hover hover:text-fg"
          onClick={onRemove}
        >
          ×
        </button>
      )}
    </span>
  );
}

/** A picture the person sent, or its chip when it cannot be shown. */
export function AttachmentPicture({ attachment }: { attachment: Attachment }) {
  const [picture, fail] = usePicture(attachment);
  if (!picture) return <AttachmentChip attachment={attachment} />;
  return <img src={picture} alt={attachment.name} title={attachment.path} className="max-h-[180px] max-w-[260px] rounded-[var(--radius)] object-contain" onError={fail} />;
}
