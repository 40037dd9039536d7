// Quorbelin's native relay (a copy of apps/web/src/shell/native-relay.js, which the build prefers
// when the interface's sources are there). The shell injects it at document start into the top frame only, in the
// isolated script world "quorbelin": the one world in which the script message handler
// "quorbelin" exists. Frames inside the page (artifacts, diagrams) never see the handler; the
// page's own code reaches it only through these two DOM events on `document`:
//   "quorbelin:call"  from the page, detail: the call's JSON text {"id":N,"cmd":...,"args":{...}};
//                     the relay cancels the event to show that a native side took the call;
//   "quorbelin:reply" from the relay, detail: the answer's JSON text {"id":N,"ok":...}.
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
    event.preventDefault();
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
