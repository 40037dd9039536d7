// What kind of file a path is ("image", "text" or another kind) and where it lies, for the panel's Code tab.
// One function, so the shared cached query can take its place.

import { commands } from "../ipc";
import type { FileMedia } from "../ipc/types";

export async function fileMediaOf(projectId: string, path: string): Promise<FileMedia | null> {
  try {
    return (await commands.fileMedia(projectId, [path])).find((media) => media.path === path) ?? null;
  } catch {
    // Without the kind the file shows as text, which is what most files are.
    return null;
  }
}
