// When the sidebar has something new to show: a thread list is the same for it while every thread's
// signature is, so streamed text never renders the tree again.

import type { Thread } from "../ipc/types";
import { isWorking } from "../threads/reducer";

/** The signature of one thread in the sidebar: streamed text does not change it, a title does. */
const signatures = new WeakMap<Thread, string>();
export function threadSignature(thread: Thread): string {
  let signature = signatures.get(thread);
  if (signature === undefined) {
    const last = thread.messages.at(-1);
    signature = [
      thread.id,
      thread.title,
      thread.projectId,
      thread.folderId,
      thread.archivedAt,
      thread.favorite,
      thread.pinned,
      thread.agent,
      thread.accessMode,
      thread.goal?.status ?? "",
      last?.createdAt ?? "",
      !!last?.approvals?.some((approval) => approval.status === "pending"),
      isWorking(thread),
    ].join("|");
    signatures.set(thread, signature);
  }
  return signature;
}

/**
 * Whether the sidebar shows the same thing for both lists. Threads are compared by identity first: an event
 * replaces only the records it changed, so a list of ten thousand costs a signature or two, never a string
 * of all of them.
 */
export function sameSidebarList(held: readonly Thread[], next: readonly Thread[]): boolean {
  if (held === next) return true;
  if (held.length !== next.length) return false;
  for (let at = 0; at < next.length; at++) {
    if (held[at] !== next[at] && threadSignature(held[at]) !== threadSignature(next[at])) return false;
  }
  return true;
}
