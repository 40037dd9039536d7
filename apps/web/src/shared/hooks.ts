// Small hooks shared by many components.

import { useCallback, useEffect, useLayoutEffect, useRef, type RefObject } from "react";

type AnyFunction = (...args: never[]) => unknown;

/** A function whose identity never changes and that always calls the latest `fn`. */
export function useStableCallback<F extends AnyFunction>(fn: F): F {
  const latest = useRef(fn);
  useLayoutEffect(() => {
    latest.current = fn;
  });
  return useCallback(((...args: Parameters<F>) => latest.current(...args)) as F, []);
}

/** The same for an object of functions: each key keeps one stable function. */
export function useStableCallbacks<T extends Record<string, AnyFunction>>(fns: T): T {
  const latest = useRef(fns);
  useLayoutEffect(() => {
    latest.current = fns;
  });
  const stable = useRef<Partial<T>>({});
  for (const key of Object.keys(fns) as (keyof T)[]) {
    stable.current[key] ??= ((...args: never[]) => latest.current[key](...args)) as T[keyof T];
  }
  return stable.current as T;
}

/**
 * While `open`, a mouse press outside the element (caught before any other handler sees it) or the
 * Escape key calls `onClose`.
 */
export function useDismiss(element: RefObject<Element | null>, open: boolean, onClose: () => void): void {
  const close = useStableCallback(onClose);
  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      const inside = element.current;
      if (inside && event.target instanceof Node && inside.contains(event.target)) return;
      close();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") close();
    };
    window.addEventListener("mousedown", onPress, true);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("mousedown", onPress, true);
      window.removeEventListener("keydown", onKey);
    };
  }, [element, open, close]);
}

/**
 * Whether the component is still there, and one timer that is cleared when it goes away: a note such as
 * "Copied" is set after a promise or a delay and must not be set on a component that is gone. `after`
 * replaces the pending timer.
 */
export function useMountedTimer() {
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearTimeout(timer.current);
    };
  }, []);
  const after = useCallback((ms: number, work: () => void) => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => mounted.current && work(), ms);
  }, []);
  return { mounted, after };
}
