// What an HTML or SVG artifact runs as: the document built from the block's code, with the measuring
// script that tells the page how tall the document is and whether it shows anything.

/** The languages whose blocks are drawn instead of shown as code. */
const artifactLanguages = new Set(["mermaid", "html", "htm", "svg", "xhtml"]);

export function isArtifactLanguage(language: string): boolean {
  return artifactLanguages.has(language.trim().toLowerCase());
}

/** The type of the message an artifact document posts to the page with its height. */
export const HEIGHT_MESSAGE = "quorbelin-artifact-height";
/** The frame host's word that it is listening, and the page's answer carrying the document. */
export const READY_MESSAGE = "quorbelin-artifact-ready";
export const DOCUMENT_MESSAGE = "quorbelin-artifact-document";

// Runs inside the artifact's own document. It posts at every change of the body's size and once
// 200 ms after start (a document that never changes size still reports).
const measuringScript = `<script>(function () {
  function visible() {
    var body = document.body;
    if (!body) return false;
    // Rendered text only: the text of scripts and styles is not something the person sees.
    if ((typeof body.innerText === "string" ? body.innerText : "").trim()) return true;
    var images = body.getElementsByTagName("img");
    for (var i = 0; i < images.length; i++) if (images[i].complete && images[i].naturalWidth > 0) return true;
    return !!body.querySelector("svg, canvas, video, picture, object, embed, iframe");
  }
  function height() {
    var body = document.body;
    if (!body) return 0;
    if (document.compatMode === "CSS1Compat") return body.scrollHeight;
    // Without a doctype the body stretches to the frame, and its scroll height with it: what it holds
    // is measured instead, or the frame would grow with every report.
    var range = document.createRange();
    range.selectNodeContents(body);
    var box = range.getBoundingClientRect();
    return box.height > 0 ? Math.ceil(box.bottom - body.getBoundingClientRect().top) : 0;
  }
  function report() {
    parent.postMessage({ type: "${HEIGHT_MESSAGE}", height: height(), empty: !visible() }, "*");
  }
  function watch() {
    if (document.body && typeof ResizeObserver === "function") new ResizeObserver(report).observe(document.body);
  }
  if (document.body) watch(); else addEventListener("DOMContentLoaded", watch);
  setTimeout(report, 200);
})();</script>`;

const wholeDocument = /^\s*(<svg|<!doctype|<html)/i;

// Shapes without an <svg> element of their own would be unknown HTML elements that draw nothing; they get
// one, fitted to what they draw once it has drawn.
const fittedSvg = (shapes: string) =>
  `<svg xmlns="http://www.w3.org/2000/svg" style="display:block;overflow:visible">${shapes}</svg><script>(function () {
  var svg = document.body.querySelector("svg"), box = svg.getBBox();
  svg.setAttribute("viewBox", [box.x, box.y, Math.max(box.width, 1), Math.max(box.height, 1)].join(" "));
  svg.setAttribute("width", Math.max(box.width, 1)); svg.setAttribute("height", Math.max(box.height, 1));
})();</script>`;

/** The document an HTML or SVG block runs as, with the measuring script before its body's end. */
export function artifactDocument(code: string, language: string): string {
  const svgPart = language.trim().toLowerCase() === "svg" && !wholeDocument.test(code);
  // Centred across the frame. Not stretched to the frame's height: the frame takes its height from the
  // document, so a document as tall as the frame would make it grow with every report.
  const document = svgPart
    ? `<!doctype html><body style="margin:0;display:grid;place-items:center">${/<svg[\s>]/i.test(code) ? code : fittedSvg(code)}</body>`
    : code;
  const end = document.toLowerCase().lastIndexOf("</body>");
  return end === -1 ? document + measuringScript : document.slice(0, end) + measuringScript + document.slice(end);
}
