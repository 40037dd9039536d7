import { describe, expect, it } from "vitest";
import { envelopeFromWire, threadFromWire } from "./records";
import type { AgentEventEnvelope, Approval, Message, Thread } from "./types";

// An approval as the engine sends it for a plain command: no questions, answers, suggestions or "auto".
const bare = { id: "a1", title: "Bash", detail: "echo made > f.txt", status: "pending", kind: "command" } as unknown as Approval;
const defaults = { questions: [], answers: {}, suggestions: [], auto: false };
const message = { id: "m1", role: "assistant", approvals: [bare] } as unknown as Message;

describe("records from the engine get their input defaults", () => {
  it.each([
    ["approvalRequested", { type: "approvalRequested", messageId: "m1", approval: bare }, (e: any) => e.approval],
    ["messageStarted", { type: "messageStarted", message }, (e: any) => e.message.approvals[0]],
    ["messageEdited", { type: "messageEdited", message }, (e: any) => e.message.approvals[0]],
    ["threadCreated", { type: "threadCreated", thread: { id: "t1", messages: [message] } }, (e: any) => e.thread.messages[0].approvals[0]],
  ])("%s", (_, event, approvalOf) => {
    const envelope = envelopeFromWire({ threadId: "t1", event } as unknown as AgentEventEnvelope);
    expect(approvalOf(envelope.event)).toEqual({ ...bare, ...defaults });
  });

  it("keeps what was sent and leaves other events alone", () => {
    const full = { ...bare, suggestions: ["echo *"], answers: { q: ["Yes"] }, auto: true, questions: [] };
    const thread = threadFromWire({ id: "t1", messages: [{ ...message, approvals: [full] }] } as unknown as Thread);
    expect(thread.messages[0].approvals[0]).toEqual(full);
    const delta = { threadId: "t1", event: { type: "textDelta", messageId: "m1", text: "x" } } as AgentEventEnvelope;
    expect(envelopeFromWire(delta)).toEqual(delta);
  });
});
