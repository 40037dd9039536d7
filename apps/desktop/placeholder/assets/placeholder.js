// Shows the application's version, asked of the window shell the way the interface asks it.
let lastId = 0;
function invoke(cmd, args = {}) {
  const id = ++lastId;
  return new Promise((resolve, reject) => {
    const onReply = (event) => {
      const reply = JSON.parse(event.detail);
      if (reply.id !== id) return;
      document.removeEventListener("quorbelin:reply", onReply);
      reply.ok ? resolve(reply.value) : reject(reply.error);
    };
    document.addEventListener("quorbelin:reply", onReply);
    const call = new CustomEvent("quorbelin:call", { detail: JSON.stringify({ id, cmd, args }), cancelable: true });
    if (document.dispatchEvent(call)) {
      document.removeEventListener("quorbelin:reply", onReply);
      reject("The window shell is not available");
    }
  });
}
invoke("plugin:app|version").then(
  (version) => (document.getElementById("version").textContent = version),
  () => (document.getElementById("version").textContent = "unknown"),
);
