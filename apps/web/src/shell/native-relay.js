// Quorbelin's native relay. The window shell injects this script, unchanged, at document start into the
// top frame only and into the isolated script world "quorbelin", the one world in which the script
// message handler "quorbelin" exists. Frames (artifacts, diagrams) never see the handler; the page's own
// code reaches it only through the DOM events below. docs/shell-protocol.md describes the protocol.
(() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.quorbelin;
  if (!handler) return;
  const answer = (text) => document.dispatchEvent(new CustomEvent("quorbelin:reply", { detail: text }));
  const failure = (id, error) => answer(JSON.stringify({ id, ok: false, error }));
  document.addEventListener("quorbelin:call", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    const head = /^\{"id":(\d+),/.exec(text);
    if (!head) return;
    event.preventDefault(); // tells the page that a native side took the call
    const id = Number(head[1]);
    let sent;
    try {
      sent = handler.postMessage(text);
    } catch (error) {
      sent = Promise.reject(error);
    }
    Promise.resolve(sent).then(
      (reply) => (typeof reply === "string" ? answer(reply) : failure(id, "The window shell gave no answer")),
      (error) => failure(id, String((error && error.message) || error)),
    );
  });
})();
