// Start-up measurement only: reports the wall-clock time of the page's first paint to the shell.
(() => {
  "use strict";
  const probe = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorbelinProbe;
  if (!probe) return;
  let sent = false;
  const report = (at) => {
    if (sent) return;
    sent = true;
    probe.postMessage(String(Math.round(performance.timeOrigin + at)));
  };
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) report(entry.startTime);
    }).observe({ type: "paint", buffered: true });
  } catch (error) {}
  // Where paint timing is missing: the frame after the first layout of the loaded page.
  window.addEventListener("load", () =>
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => report(performance.now()), 0))),
  );
})();
