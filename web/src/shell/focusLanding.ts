// Where the keyboard focus goes when the control that held it goes away with the change it made: a deleted
// row, a project moved out of the shown list, a cancel button that a cancelled job no longer has. Without a
// landing the browser drops the focus on the page body and a keyboard user starts again from the top.

import { useCallback, useEffect, useRef } from "react";

/** Finds the control to focus once the change is drawn; null while the change is not on screen yet. */
export type Landing = () => HTMLElement | null;

/**
 * Holds one landing and tries it after every render of the calling component, until it finds its control.
 * `land(null)` forgets a landing whose action failed.
 */
export function useFocusLanding() {
  const pending = useRef<Landing | null>(null);
  useEffect(() => {
    const find = pending.current;
    if (!find) return;
    const target = find();
    if (!target) return;
    pending.current = null;
    target.focus();
  });
  return useCallback((landing: Landing | null) => {
    pending.current = landing;
  }, []);
}

const usable = (element: Element | null): element is HTMLElement =>
  element instanceof HTMLElement && !(element as HTMLButtonElement).disabled;

/**
 * The landing after `control` (inside a row of `list`) goes: the first of `targets` in the next row that has
 * one (the row that takes the place of a removed row), else in the rows before it, nearest first, else
 * `fallback`. It waits while `control` is still in the page. A target "" is the row itself.
 */
export function nextRowLanding(
  list: HTMLElement | null,
  control: Element | null,
  rowSelector: string,
  targets: string[],
  fallback: () => HTMLElement | null,
): Landing {
  const row = control?.closest(rowSelector) ?? null;
  const rowsOf = () => (list?.isConnected ? [...list.querySelectorAll<HTMLElement>(rowSelector)] : []);
  const index = row ? rowsOf().indexOf(row as HTMLElement) : -1;
  return () => {
    if (control?.isConnected) return null;
    const rows = rowsOf();
    const stays = row !== null && row.isConnected;
    const start = stays ? rows.indexOf(row as HTMLElement) + 1 : Math.max(index, 0);
    const order = [...rows.slice(start), ...rows.slice(0, stays ? start - 1 : start).reverse()];
    for (const candidate of order) {
      for (const target of targets) {
        const found = target === "" ? candidate : candidate.querySelector(target);
        if (usable(found)) return found;
      }
    }
    return fallback();
  };
}
