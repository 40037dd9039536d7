// Local pictures in the page: the web view shows a local file only after native code allowed its path.

import { useEffect, useState } from "react";
import { commands } from "../ipc/commands";
import type { Attachment } from "../ipc/types";
import { previewUrl } from "../shell";

const allowed = new Set<string>();
const asking = new Map<string, Promise<void>>();

function allow(path: string): Promise<void> {
  let call = asking.get(path);
  if (!call) {
    call = commands.allowPreview(path).then(() => {
      allowed.add(path);
    });
    const settled = () => {
      if (asking.get(path) === call) asking.delete(path);
    };
    call.then(settled, settled);
    asking.set(path, call);
  }
  return call;
}

/** Forgets that a path was allowed (after a picture failed to load), so the next use asks again. */
export function forgetPreview(path: string): void {
  allowed.delete(path);
}

/** The URL for showing a local file, once native code allowed it; nothing before that or on failure. */
export function usePreviewSource(path: string | null | undefined): string | undefined {
  const [granted, setGranted] = useState<string | null>(null);
  useEffect(() => {
    if (!path || allowed.has(path)) return;
    let current = true;
    allow(path).then(
      () => {
        if (current) setGranted(path);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [path]);
  if (!path) return undefined;
  return allowed.has(path) || granted === path ? previewUrl(path) : undefined;
}

/** The preview URL of an attachment that is a picture. */
export function useAttachmentPreview(attachment: Attachment | null | undefined): string | undefined {
  return usePreviewSource(attachment?.kind === "image" ? attachment.path : undefined);
}
