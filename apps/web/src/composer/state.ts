// The rules behind the composer that hold no React state: which attachments a text sends, what a
// successful send takes out of a draft, where a queued edit goes when its message leaves the queue,
// what a key press in the composer does, and the sentences the composer shows.

import type { Attachment, Message, Thread } from "../ipc/types";

/** Drafts longer than this are refused. */
export const draftLimit = 120_000;
/** A paste of at least this many characters (trimmed) is attached as a text file instead. */
export const pasteAsFileAt = 10_000;

const draftsKey = "quorbelin.drafts";

/** The drafts kept across restarts: only string values are read; anything unreadable is no draft. */
export function loadDrafts(storage: Pick<Storage, "getItem"> = localStorage): Record<string, string> {
  try {
    const parsed: unknown = JSON.parse(storage.getItem(draftsKey) ?? "{}");
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return {};
    return Object.fromEntries(Object.entries(parsed).filter(([, value]) => typeof value === "string")) as Record<string, string>;
  } catch {
    return {};
  }
}

/** Writes every draft back, leaving out the blank ones. */
export function saveDrafts(drafts: Record<string, string>, storage: Pick<Storage, "setItem"> = localStorage): void {
  const kept = Object.fromEntries(Object.entries(drafts).filter(([, text]) => text.trim() !== ""));
  try {
    storage.setItem(draftsKey, JSON.stringify(kept));
  } catch {
    // A full or refused storage only costs the drafts of the next start.
  }
}

/** How an attachment is written into the text after "@": an image by name, a file by its project path. */
export function mentionLabel(attachment: Attachment, projectPath: string | null): string {
  if (attachment.kind === "image") return attachment.name;
  if (projectPath && attachment.path.startsWith(projectPath + "/")) return attachment.path.slice(projectPath.length + 1);
  return attachment.path;
}

// Characters after which a path cannot go on; a full stop only when the sentence ends there.
const closesMention = new Set([",", ";", ":", "!", "?", ")", "]", "}", ">", '"', "'", "`"]);

function mentionEndsAt(text: string, at: number): boolean {
  const next = text[at];
  if (next === undefined || /\s/u.test(next) || closesMention.has(next)) return true;
  return next === "." && (at + 1 === text.length || /\s/u.test(text[at + 1]));
}

/**
 * Whether the text mentions the label: "@" and the label, ending at the text's end, white space or
 * punctuation that cannot be part of a path ("@src/ab" does not mention "src/a").
 */
export function mentions(text: string, label: string): boolean {
  if (!label) return false;
  const needle = "@" + label;
  for (let at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + 1))
    if (mentionEndsAt(text, at + needle.length)) return true;
  return false;
}

// Inline pictures: "![label](<path>)", the path with "<", ">" and line breaks percent-encoded.
const inlineImage = /!\[[^\]\n]*\]\(<([^<>\n]*)>\)/gu;

/** The Markdown of an inline picture; the path reads back unchanged through `inlineImagePaths`. */
export function inlineImageMarkdown(label: string, path: string): string {
  const target = path.replace(/%/gu, "%25").replace(/</gu, "%3C").replace(/>/gu, "%3E").replace(/\n/gu, "%0A").replace(/\r/gu, "%0D");
  return `![${label.replace(/[[\]\n]/gu, "")}](<${target}>)`;
}

/** The absolute paths of the inline pictures of a text, in order. */
export function inlineImagePaths(text: string): string[] {
  const paths: string[] = [];
  for (const match of text.matchAll(inlineImage)) {
    let path = match[1];
    try {
      path = decodeURIComponent(path.replace(/%(?![0-9A-Fa-f]{2})/gu, "%25"));
    } catch {
      // Not our encoding: the target as written.
    }
    if (path.startsWith("/")) paths.push(path);
  }
  return paths;
}

function baseName(path: string): string {
  const trimmed = path.replace(/\/+$/u, "");
  return trimmed.slice(trimmed.lastIndexOf("/") + 1) || path;
}

function addUnique(list: Attachment[], more: readonly Attachment[]): Attachment[] {
  const seen = new Set(list.map((attachment) => attachment.path));
  const out = [...list];
  for (const attachment of more) {
    if (seen.has(attachment.path)) continue;
    seen.add(attachment.path);
    out.push(attachment);
  }
  return out;
}

/** The given attachments, then the pool attachments the text mentions and one image per inline picture. */
export function attachmentsToSend(
  text: string,
  given: readonly Attachment[],
  pool: readonly Attachment[],
  projectPath: string | null,
): Attachment[] {
  const mentioned = pool.filter((attachment) => mentions(text, mentionLabel(attachment, projectPath)));
  const images = inlineImagePaths(text).map((path): Attachment => ({ kind: "image", path, name: baseName(path) }));
  return addUnique(addUnique(addUnique([], given), mentioned), images);
}

/** The attachments a message keeps when its text goes back into the composer: those the text does not show. */
export function attachmentsNotMentioned(text: string, attachments: readonly Attachment[], projectPath: string | null): Attachment[] {
  const inline = new Set(inlineImagePaths(text));
  return attachments.filter((attachment) =>
    attachment.kind === "image" ? !inline.has(attachment.path) : !mentions(text, mentionLabel(attachment, projectPath)),
  );
}

export interface Draft {
  text: string;
  attachments: Attachment[];
}

/**
 * What stays of a draft after its text and attachments were sent. Text typed while the send was in
 * flight stays: the draft empties only when it still is what was sent, otherwise only the sent text
 * leaves it; only the sent attachments are removed.
 */
export function afterSend(draft: Draft, sentText: string, sentAttachments: readonly Attachment[]): Draft {
  const sentPaths = new Set(sentAttachments.map((attachment) => attachment.path));
  const attachments = draft.attachments.filter((attachment) => !sentPaths.has(attachment.path));
  if (draft.text.trim() === sentText.trim()) return { text: "", attachments };
  const at = sentText === "" ? -1 : draft.text.indexOf(sentText);
  const text = at < 0 ? draft.text : (draft.text.slice(0, at) + draft.text.slice(at + sentText.length)).replace(/^\s*\n/u, "");
  return { text, attachments };
}

/** Puts a message back into a draft: below it after an empty line, its attachments added once. */
export function appendToDraft(draft: Draft, text: string, attachments: readonly Attachment[]): Draft {
  return {
    text: draft.text.trim() === "" ? text : `${draft.text}\n\n${text}`,
    attachments: addUnique(draft.attachments, attachments),
  };
}

/** Restores a failed send where the chat holds nothing of its own. */
export function restoreDraft(draft: Draft, text: string, attachments: readonly Attachment[]): Draft {
  return {
    text: draft.text.trim() === "" ? text : draft.text,
    attachments: draft.attachments.length === 0 ? [...attachments] : draft.attachments,
  };
}

/** "Prompt is 1 character over the 120,000-character limit. …", or none within the limit. */
export function overLimitText(length: number): string | null {
  const over = length - draftLimit;
  if (over <= 0) return null;
  const count = over.toLocaleString("en-US");
  return `Prompt is ${count} ${over === 1 ? "character" : "characters"} over the ${draftLimit.toLocaleString("en-US")}-character limit. Shorten or split it before sending.`;
}

/** "/goal" with a word that stops the goal, in any case, surrounded by blanks at most. */
export function isGoalStop(text: string): boolean {
  return /^\s*\/goal\s+(clear|stop|off|reset|none|cancel)\s*$/iu.test(text);
}

/** A name cut to `limit` characters without splitting a character (code points, not UTF-16 units). */
export function cutName(name: string, limit: number): string {
  const characters = Array.from(name);
  return characters.length <= limit ? name : characters.slice(0, limit).join("");
}

// ---- Keys ---------------------------------------------------------------------------------------

export interface KeyFacts {
  key: string;
  ctrl: boolean;
  meta: boolean;
  shift: boolean;
  alt: boolean;
  composing: boolean;
  draftBlank: boolean;
  overLimit: boolean;
  working: boolean;
  canSteerQueued: boolean;
}

export type KeyAction =
  | { do: "none" }
  | { do: "steerQueued" }
  | { do: "editLatest" }
  | { do: "blur" }
  | { do: "submit"; reversed: boolean }
  | { do: "swallow" };

/** What a key press in the composer's editor does; "none" leaves it to the editor or the page. */
export function composerKey(f: KeyFacts): KeyAction {
  if (f.composing) return { do: "none" };
  const enter = f.key === "Enter";
  if (enter && (f.alt || (f.ctrl && f.meta) || (f.shift && (f.ctrl || f.meta)))) return { do: "none" };
  if (enter && (f.ctrl || f.meta) && f.canSteerQueued) return { do: "steerQueued" };
  if (f.key === "ArrowUp" && f.alt && f.draftBlank) return { do: "editLatest" };
  if (f.key === "Escape") return f.working ? { do: "none" } : { do: "blur" };
  if (enter && !f.shift) {
    if (f.overLimit) return { do: "swallow" };
    return { do: "submit", reversed: f.working && (f.ctrl || f.meta) };
  }
  return { do: "none" };
}

export type SendMode = "queue" | "steer";

export function defaultSendMode(goalActive: boolean, steerWhileWorking: boolean): SendMode {
  return goalActive || !steerWhileWorking ? "queue" : "steer";
}

/** Whether a submit goes ahead and with which queue flag; none when nothing is to happen. */
export function submitQueueFlag(s: {
  working: boolean;
  mode: SendMode;
  reversed: boolean;
  sending: boolean;
  compacting: boolean;
  editingQueued: boolean;
  canQueueFollowUp: boolean;
}): boolean | null {
  const mode = s.reversed ? (s.mode === "queue" ? "steer" : "queue") : s.mode;
  const queue = s.working && mode === "queue";
  if (s.sending) return null;
  if (s.compacting && !s.editingQueued) return null;
  if (queue && !s.canQueueFollowUp && !s.editingQueued) return null;
  return queue;
}

/** What the send button shows and whether it can be pressed. */
export function sendButtonState(s: {
  working: boolean;
  editingQueued: boolean;
  sending: boolean;
  compacting: boolean;
  disabled: boolean;
  empty: boolean;
  overLimit: boolean;
  canQueueFollowUp: boolean;
  mode: SendMode;
}): { label: string; enabled: boolean } {
  const label = s.editingQueued ? "Save" : s.working ? (s.mode === "queue" ? "Queue" : "Steer") : "Send";
  const blocked =
    s.disabled || s.empty || s.overLimit || s.sending || (s.compacting && !s.editingQueued) ||
    (s.working && s.mode === "queue" && !s.canQueueFollowUp && !s.editingQueued);
  return { label, enabled: !blocked };
}

// ---- Double Escape ------------------------------------------------------------------------------

export const doubleEscapeMs = 500;

/** The next counted time stamp and whether this Escape stops the turn. */
export function escapePress(last: number, now: number, counts: boolean): { last: number; stop: boolean } {
  if (!counts) return { last: 0, stop: false };
  if (last > 0 && now - last < doubleEscapeMs) return { last: 0, stop: true };
  return { last: now, stop: false };
}

// ---- Facts of a thread --------------------------------------------------------------------------

export interface UsageTotal {
  context: number;
  input: number;
  cacheRead: number;
  cacheWrite: number;
  output: number;
}

export function usageTotal(messages: readonly Message[]): UsageTotal | null {
  let total: UsageTotal | null = null;
  for (const message of messages) {
    const usage = message.usage;
    if (!usage) continue;
    total ??= { context: 0, input: 0, cacheRead: 0, cacheWrite: 0, output: 0 };
    total.context = usage.context;
    total.input += usage.input;
    total.cacheRead += usage.cacheRead;
    total.cacheWrite += usage.cacheWrite;
    total.output += usage.output;
  }
  return total;
}

/** Whether a resumed Claude Code turn would re-read a large context from an expired prompt cache. */
export function resumeWarning(thread: Thread, now: number, warnAbove: number): { idleMs: number; context: number } | null {
  if (thread.agent !== "claude") return null;
  const last = thread.messages[thread.messages.length - 1];
  if (!last?.usage || last.finishedAt == null) return null;
  const lastUser = [...thread.messages].reverse().find((message) => message.role === "user");
  if (lastUser && lastUser.text === "/compact") return null;
  const idleMs = now - last.finishedAt;
  if (idleMs < 3_600_000 || last.usage.context <= warnAbove) return null;
  return { idleMs, context: last.usage.context };
}

/** The thread's queued follow-up messages, in order. */
export function queuedMessages(thread: Thread | null): Message[] {
  return thread ? thread.messages.filter((message) => message.queued) : [];
}

/** A chat works while a send of it is in flight or a reply streams. */
export function isWorking(thread: Thread | null, sendInFlight: boolean): boolean {
  return sendInFlight || !!thread?.messages.some((message) => message.status === "streaming");
}
