import { useLayoutEffect, useRef } from "react";

/** Starts every animation of the element at time 0, so all spinners on screen turn in step. */
function alignAnimations(element: Element | null): void {
  if (!element || typeof element.getAnimations !== "function") return;
  for (const animation of element.getAnimations({ subtree: true })) animation.startTime = 0;
}

export function Spinner({ size = 12 }: { size?: number }) {
  const picture = useRef<SVGSVGElement>(null);
  useLayoutEffect(() => alignAnimations(picture.current), []);
  return (
    <svg
      ref={picture}
      role="img"
      aria-label="Loading"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      className="shrink-0"
      onAnimationStart={() => alignAnimations(picture.current)}
    >
      <circle cx="12" cy="12" r="9" stroke="currentColor" strokeWidth="3" opacity="0.25" />
      <circle
        className="spinner-arc"
        cx="12"
        cy="12"
        r="9"
        stroke="currentColor"
        strokeWidth="3"
        strokeLinecap="round"
        strokeDasharray="14.14 42.41"
      />
    </svg>
  );
}
