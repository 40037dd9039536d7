// Start-up measurement only: reports to the shell the wall-clock times of the page's first paint, and of
// the first frame that shows one of the interface's screens (the first element rendered into the root),
// each as a line "<step>-epoch-ms <ms>".
(() => {
  "use strict";
  const probe = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorbelinProbe;
  if (!probe) return;
  const sent = new Set();
  const report = (step, at) => {
    if (sent.has(step)) return;
    sent.add(step);
    probe.postMessage(`${step}-epoch-ms ${Math.round(performance.timeOrigin + at)}`);
  };
  const afterNextFrame = (then) => requestAnimationFrame(() => setTimeout(then, 0));
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) report("first-paint", entry.startTime);
    }).observe({ type: "paint", buffered: true });
  } catch (error) {}
  // Where paint timing is missing: the frame after the first layout of the loaded page.
  window.addEventListener("load", () => requestAnimationFrame(() => afterNextFrame(() => report("first-paint", performance.now()))));
  const screen = new MutationObserver(() => {
    const root = document.getElementById("root");
    if (!root || !root.firstElementChild) return;
    screen.disconnect();
    afterNextFrame(() => report("first-screen", performance.now()));
  });
  screen.observe(document, { childList: true, subtree: true });
})();
