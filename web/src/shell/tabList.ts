// The keys of a tab list: the arrow keys move to the neighbouring tab (wrapping at the ends), Home and End to
// the first and last, and the tab reached is chosen at once. Only the chosen tab is in the Tab order
// (`tabIndexOf`), so Tab leaves the list for what follows it.

import type { KeyboardEvent } from "react";

const STEPS: Record<string, (index: number, count: number) => number> = {
  ArrowRight: (index) => index + 1,
  ArrowDown: (index) => index + 1,
  ArrowLeft: (index) => index - 1,
  ArrowUp: (index) => index - 1,
  Home: () => 0,
  End: (_index, count) => count - 1,
};

export function onTabListKeyDown(event: KeyboardEvent<HTMLElement>) {
  const step = STEPS[event.key];
  if (!step || event.altKey || event.ctrlKey || event.metaKey) return;
  const tabs = [...event.currentTarget.querySelectorAll<HTMLButtonElement>('[role="tab"]:not(:disabled)')];
  const index = tabs.indexOf(event.target as HTMLButtonElement);
  if (index < 0) return;
  event.preventDefault();
  const next = tabs[(step(index, tabs.length) + tabs.length) % tabs.length];
  next.focus();
  next.click();
}

/** The tab index of a tab: in the Tab order only while chosen. */
export const tabIndexOf = (selected: boolean) => (selected ? 0 : -1);
