// What the file panel is asked to show. The controller keeps one request; the changes view, the reply
// cards and the chat's open-file actions replace it, each with the next sequence number, so opening the
// same file again makes a new panel that starts over on its first tab.

import type { Message } from "../ipc/wire";

export type FilePanelTab = "plan" | "code" | "diff";

export interface FilePanelRequest {
  /** 1 for the first request of a page load, one more for each later one. */
  seq: number;
  projectId: string;
  /** Relative to the project root; null opens the reply's plan alone. */
  path: string | null;
  /** The reply the panel was opened from; the controller swaps in the store's current copy at each render. */
  message: Message | null;
  tab: FilePanelTab | null;
}
