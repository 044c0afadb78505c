// Where the keyboard focus goes when the control that held it goes away or turns unusable with the change it
// made: a deleted row, a button disabled while its action runs, a dialog that closes. Without a landing the
// browser drops the focus on the page body and a keyboard user starts again from the top.
//
// The page-wide rule (installed once by the root with useFocusKeeper): a control that turns unusable or goes
// hands the focus to the next usable control of its region (then the one before, then the enclosing region),
// never to the body; a control that is usable again takes it back while the user has not moved it.
// A dialog hands the focus back the same way (enterDialog / leaveDialog). Views that know a better place
// (the row after a deleted one) name it with useFocusLanding and nextRowLanding.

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

/** What can hold the keyboard focus, usable or not at the moment. */
const CONTROLS = 'button, input:not([type="hidden"]), select, textarea, a[href], [tabindex]:not([tabindex="-1"])';
/** The areas a lost focus stays in, nearest first; a dialog is one, and so is each landmark and section. */
const REGIONS = '[role="dialog"], [role="region"], section, aside, nav, header, footer, form, main';

/** Whether the focus can go to `element` now: in the page, enabled, not behind a dialog, drawn. */
function usable(element: Element | null): boolean {
  if (!(element instanceof HTMLElement) || !element.isConnected) return false;
  if (element.matches(":disabled") || element.closest("[inert], [hidden]")) return false;
  // the test DOM draws nothing and has no visibility check; there every connected element counts as drawn
  return typeof element.checkVisibility === "function" ? element.checkVisibility() : true;
}

const usableControl = (element: HTMLElement) => usable(element) && element.matches(CONTROLS);

/** One region around a focused control, and the controls it had before and after it at the time. */
interface RegionView {
  region: HTMLElement;
  before: HTMLElement[];
  after: HTMLElement[];
}

/** A control that had the focus, with what surrounded it, so a landing can be found once it is gone. */
export interface FocusRecord {
  element: HTMLElement;
  regions: RegionView[];
}

function recordOf(element: HTMLElement): FocusRecord {
  const regions: RegionView[] = [];
  for (let region = element.parentElement?.closest<HTMLElement>(REGIONS); region; region = region.parentElement?.closest<HTMLElement>(REGIONS)) {
    const controls = [...region.querySelectorAll<HTMLElement>(CONTROLS)];
    const index = controls.indexOf(element);
    regions.push({ region, before: index < 0 ? [] : controls.slice(0, index).reverse(), after: index < 0 ? controls : controls.slice(index + 1) });
  }
  return { element, regions };
}

/** Text fields: entering and leaving one runs its editing actions (a save on leaving, say). */
const FIELDS = 'input:not([type="checkbox"]):not([type="radio"]):not([type="range"]), textarea';

/**
 * Where the focus goes for `lost`: the next usable control of its nearest region still shown, else the one
 * before, else the open dialog or the view's main area. While `lost` only waits to be usable again, text
 * fields are passed over: the focus leaves again when it comes back, and a field's leaving action could
 * start the wait anew.
 */
function landingFor(lost: FocusRecord, passFields: boolean): HTMLElement | null {
  for (const { region, before, after } of lost.regions) {
    if (!region.isConnected || region.closest("[inert]")) continue;
    const inside = (element: HTMLElement) => usableControl(element) && region.contains(element) && !(passFields && element.matches(FIELDS));
    // a control still in the page is placed afresh: controls may have come and gone around it
    const fresh = lost.element.isConnected ? recordOf(lost.element).regions.find((view) => view.region === region) : undefined;
    const found = (fresh?.after ?? after).find(inside) ?? (fresh?.before ?? before).find(inside);
    if (found) return found;
    if (region.hasAttribute("tabindex") && usable(region)) return region;
  }
  const dialog = [...document.querySelectorAll<HTMLElement>('[role="dialog"]')].pop();
  return dialog ?? document.querySelector<HTMLElement>("main");
}

/** The page-wide state of the rule; one page, one focus. */
const keeper = {
  installed: false,
  /** The control the user last put the focus on (the focus may wait elsewhere for it). */
  held: null as FocusRecord | null,
  /** Where the focus waits for `held` to be usable again. */
  parkedOn: null as HTMLElement | null,
  /** Our own focus moves, which do not change `held`. */
  moving: false,
  /** The control each open dialog was opened from. */
  openers: new WeakMap<HTMLElement, FocusRecord>(),
};

function moveFocus(target: HTMLElement, scroll = true) {
  keeper.moving = true;
  try {
    target.focus({ preventScroll: !scroll });
  } finally {
    keeper.moving = false;
  }
}

/** Focus on `record`'s control if it can take it; else on its landing (waiting there while the control is in the page). */
function restore(record: FocusRecord) {
  keeper.held = record;
  if (usable(record.element)) {
    keeper.parkedOn = null;
    moveFocus(record.element);
    return;
  }
  // the control of a closed dialog is gone with it: the dialog's opener is next in line
  const dialog = record.regions.find((view) => view.region.getAttribute("role") === "dialog")?.region;
  const opener = dialog && !dialog.isConnected ? keeper.openers.get(dialog) : undefined;
  if (opener) return restore(opener);
  if (record.element.isConnected) {
    // it comes back once its action is done (and stays with the next control if it does not)
    const place = landingFor(record, true);
    if (!place) return;
    // waiting is no reason to scroll the view
    moveFocus(place, false);
    keeper.parkedOn = place;
    return;
  }
  const target = landingFor(record, false);
  if (!target) return;
  moveFocus(target);
  keeper.parkedOn = null;
  keeper.held = recordOf(target);
}

const focusLost = () => {
  const active = document.activeElement;
  return !active || active === document.body || !usable(active);
};

/** After any change of the page: a lost focus lands; a waiting one goes back once its control is usable. */
function check(removed: Node[]) {
  const held = keeper.held;
  if (!held) return;
  const active = document.activeElement;
  if (!focusLost()) {
    if (!keeper.parkedOn || active !== keeper.parkedOn) return;
    if (usable(held.element)) {
      keeper.parkedOn = null;
      moveFocus(held.element);
    } else if (!held.element.isConnected) {
      // gone while the focus waited for it: a control it waits on keeps it; an area hands it on
      if (keeper.parkedOn.matches(CONTROLS)) {
        keeper.held = recordOf(keeper.parkedOn);
        keeper.parkedOn = null;
      } else {
        restore(held);
      }
    }
    return;
  }
  // a focus the user put on the body (a click on nothing, a field left with Enter) stays there
  const taken = !usable(held.element) || removed.some((node) => node.contains(held.element));
  if (taken) restore(held);
}

/** Installs the rule for the page while the calling component (the root) is mounted. */
export function useFocusKeeper() {
  useEffect(() => {
    const onFocusIn = (event: FocusEvent) => {
      if (keeper.moving || !(event.target instanceof HTMLElement)) return;
      keeper.held = recordOf(event.target);
      keeper.parkedOn = null;
    };
    // a press on something that takes no focus leaves it on the body on purpose
    const onPointerDown = (event: PointerEvent) => {
      if (!(event.target instanceof Element) || !event.target.closest(CONTROLS)) keeper.held = null;
    };
    const observer = new MutationObserver((records) => check(records.flatMap((record) => [...record.removedNodes])));
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled", "hidden", "inert"] });
    // a browser that lets a disabled control keep the focus until it draws again drops it here
    const onFocusOut = () => queueMicrotask(() => check([]));
    document.addEventListener("focusin", onFocusIn);
    document.addEventListener("focusout", onFocusOut);
    document.addEventListener("pointerdown", onPointerDown, true);
    keeper.installed = true;
    return () => {
      keeper.installed = false;
      keeper.held = null;
      keeper.parkedOn = null;
      observer.disconnect();
      document.removeEventListener("focusin", onFocusIn);
      document.removeEventListener("focusout", onFocusOut);
      document.removeEventListener("pointerdown", onPointerDown, true);
    };
  }, []);
}

/** A dialog opens: remembers the control it was opened from (the held one, even while it waits disabled). */
export function enterDialog(dialog: HTMLElement): FocusRecord | null {
  const active = document.activeElement;
  const fromActive = active instanceof HTMLElement && active !== document.body ? recordOf(active) : null;
  const opener = keeper.installed && keeper.held && !dialog.contains(keeper.held.element) ? keeper.held : fromActive;
  if (opener) keeper.openers.set(dialog, opener);
  return opener;
}

/** A dialog has closed: a focus it took with it goes back to its opener (or waits near it). */
export function leaveDialog(dialog: HTMLElement, opener: FocusRecord | null) {
  if (!opener) return;
  const active = document.activeElement;
  if (focusLost() || (active instanceof Node && dialog.contains(active))) restore(opener);
}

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
        const found = target === "" ? candidate : candidate.querySelector<HTMLElement>(target);
        if (usable(found)) return found;
      }
    }
    return fallback();
  };
}
