// The test page's end of the shell protocol: calls, window events and channel messages, recorded
// for the WebDriver test to read.
const received = [];
window.__received = received;
window.__quorbelin = Object.assign(window.__quorbelin || {}, {
  e: (name, payload) => received.push({ kind: "event", name, payload }),
  c: (id, seq, payload) => received.push({ kind: "channel", id, seq, payload }),
});

let lastId = 0;
const waiting = new Map();
document.addEventListener("quorbelin:reply", (event) => {
  const reply = JSON.parse(event.detail);
  const waiter = waiting.get(reply.id);
  if (!waiter) return;
  waiting.delete(reply.id);
  reply.ok ? waiter.resolve(reply.value) : waiter.reject(reply.error);
});
window.__invoke = (cmd, args = {}) =>
  new Promise((resolve, reject) => {
    const id = ++lastId;
    waiting.set(id, { resolve, reject });
    const call = new CustomEvent("quorbelin:call", { detail: JSON.stringify({ id, cmd, args }), cancelable: true });
    if (document.dispatchEvent(call)) {
      waiting.delete(id);
      reject("The window shell is not available");
    }
  });

// Scripts the page adds itself, without a listed hash, must not run.
const injected = document.createElement("script");
injected.textContent = "window.__inlineUnhashed = true;";
document.head.appendChild(injected);

window.__ready = true;
