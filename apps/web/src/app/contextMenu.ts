// The page-wide rule for the native context menu: it shows in text fields and over selected text only.
// Components with their own menu prevent the default themselves and are not touched.

function inEditable(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return !!target.closest('input, textarea, [contenteditable]:not([contenteditable="false"])');
}

export function nativeMenuAllowed(event: Pick<MouseEvent, "target">, selection: string): boolean {
  return inEditable(event.target) || selection.length > 0;
}

export function onContextMenu(event: MouseEvent): void {
  if (event.defaultPrevented) return;
  if (!nativeMenuAllowed(event, window.getSelection()?.toString() ?? "")) event.preventDefault();
}
